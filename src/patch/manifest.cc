#include "patch/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "patch/layout.h"
#include "platform/platform.h"

namespace patch {

using base::Fail;
using base::Q;
using base::W;

namespace {

// The bytes a name must not hold: the nine that Windows refuses in a name (NUL among them) and
// every other byte below 0x20. Characters below U+0020 are single bytes in UTF-8, so testing
// bytes is testing characters.
constexpr auto kForbiddenByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (unsigned char c : std::string_view("\\:<>\"|?*")) table[c] = true;
  return table;
}();

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// Windows opens the device whatever follows the first dot, and drops blanks before it:
// "nul.txt", "Con .log" and "COM1.tar.gz" are devices too.
bool deviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3 || stem.size() > 7) return false;
  for (std::string_view word : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (base::EqualFoldASCII(stem, word)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!base::EqualFoldASCII(head, "com") && !base::EqualFoldASCII(head, "lpt")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three count as digits there as well.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

void lowerInto(std::string& out, std::string_view path) {
  out.clear();
  base::AppendLowerSimple(out, path);
}

// Validate's folder test: no ordinary file may have the path of a folder that holds another
// ("bin/a" beside "bin/a/b") in any letter case, since no file system holds both and NTFS cannot
// hold "Data" beside "data/x.pak" either. Folders whose names differ only in case are one folder
// on Windows, holding the files of both: that installs, so it passes.
Status checkFolders(const std::vector<File>& files) {
  std::unordered_map<std::string, size_t> folders;  // lower-cased folder -> first file below it
  std::string key;
  std::string_view lastDir;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Self) continue;
    std::string_view dir = files[i].Path;
    size_t slash = dir.rfind('/');
    if (slash == std::string_view::npos) continue;
    dir = dir.substr(0, slash);
    // Files of one folder mostly come together; their folders are recorded once.
    if (dir == lastDir) continue;
    lastDir = dir;
    for (;;) {
      lowerInto(key, dir);
      // A folder seen before has its parents recorded too.
      if (!folders.try_emplace(key, i).second) break;
      slash = dir.rfind('/');
      if (slash == std::string_view::npos) break;
      dir = dir.substr(0, slash);
    }
  }
  if (folders.empty()) return {};
  for (const File& f : files) {
    if (f.Self) continue;
    lowerInto(key, f.Path);
    if (auto it = folders.find(key); it != folders.end()) {
      return Fail(
          "file {} has the name of the folder that holds file {} (Windows paths ignore case)",
          Q(f.Path), Q(files[it->second].Path));
    }
  }
  return {};
}

// Validate's test of the empty folders: each a valid path, listed once, and neither a file nor
// below one in any letter case (no file system holds "a" as a file and "a/b" as a folder, and on
// Windows "A" is "a"). Folders that hold files as well are harmless: creating them does nothing.
Status checkDirs(const std::vector<File>& files, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return {};
  std::unordered_map<std::string, std::string_view> filePaths;  // lower-cased -> the path
  std::string key;
  for (const File& f : files) {
    if (f.Self) continue;
    lowerInto(key, f.Path);
    filePaths.emplace(key, f.Path);
  }
  std::unordered_map<std::string, std::string_view> seen;
  for (const std::string& d : dirs) {
    if (Status st = ValidPath(d); !st) return Fail("folder {}: {}", Q(d), W(st.error()));
    lowerInto(key, d);
    if (!seen.emplace(key, d).second) {
      return Fail("folder {} appears twice (Windows paths ignore case)", Q(d));
    }
    for (std::string_view at = key;;) {
      if (auto it = filePaths.find(std::string(at)); it != filePaths.end()) {
        return Fail("folder {} needs the name of file {} (Windows paths ignore case)", Q(d),
                    Q(it->second));
      }
      const size_t slash = at.rfind('/');
      if (slash == std::string_view::npos) break;
      at = at.substr(0, slash);
    }
  }
  return {};
}

// Validate's duplicate test over ordinary files: an open-addressing set of file indexes, sized
// once for the whole list, keyed by the lower-cased path. Keys are not stored: a slot holds the
// file's index and 32 bits of its key's hash, and the rare slot whose bits match is confirmed by
// lower-casing both paths. The self file has a key of its own (NUL + "self") that no path can
// equal, so the caller tests it with a flag.
//
// The table is far larger than the caches for a big manifest, so Validate asks for each file's
// slot a few files ahead (Prefetch) and hands the hash back to Insert.
class PathKeys {
 public:
  explicit PathKeys(const std::vector<File>& files)
      : files_(files), slots_(std::bit_ceil(files.size() * 2 + 2)) {}

  // The hash of files[index]'s key; its slot is loaded into the cache meanwhile.
  uint64_t Prefetch(size_t index) {
    const uint64_t hash = keyHash(files_[index].Path);
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    return hash;
  }

  // Records the key of files[index], whose Prefetch gave hash; false when an equal key was
  // recorded before.
  bool Insert(size_t index, uint64_t hash) {
    const uint64_t tag = hash >> 32;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = tag << 32 | (index + 1);
        return true;
      }
      if (slot >> 32 == tag && lowered(files_[(slot & 0xFFFFFFFF) - 1].Path, other_) ==
                                   lowered(files_[index].Path, key_)) {
        return false;
      }
    }
  }

 private:
  // path lower-cased, in scratch unless lower-casing changes nothing.
  static std::string_view lowered(std::string_view path, std::string& scratch) {
    bool needs = false;
    for (char c : path) needs |= (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    if (!needs) return path;
    scratch.clear();
    base::AppendLowerSimple(scratch, path);
    return scratch;
  }

  // A word of ASCII bytes with A to Z lower-cased: inside ASCII that is the whole simple mapping.
  static uint64_t lowerAscii(uint64_t w) {
    constexpr uint64_t kHigh = 0x8080808080808080;
    const uint64_t fromA = (w + 0x3F3F3F3F3F3F3F3F) & kHigh;  // bytes >= 'A'
    const uint64_t pastZ = (w + 0x2525252525252525) & kHigh;  // bytes >= 'Z' + 1
    return w | ((fromA & ~pastZ) >> 2);
  }

  // The hash of a key's bytes, read eight at a time.
  static uint64_t hashBytes(std::string_view key, bool lowerAsciiWords, bool& ascii) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15;
    uint64_t h = key.size() * kMul;
    uint64_t high = 0;
    const auto mix = [&](uint64_t w) {
      high |= w;
      if (lowerAsciiWords) w = lowerAscii(w);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    };
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, key.data() + i, 8);
      mix(w);
    }
    if (i < key.size()) {
      uint64_t w = 0;
      std::memcpy(&w, key.data() + i, key.size() - i);
      mix(w);
    }
    ascii = (high & 0x8080808080808080) == 0;
    return h ^ (h >> 32);
  }

  // The hash of path's key: of the path lower-cased on the fly when it is ASCII, else of its
  // lower-cased copy, so that equal keys hash alike either way.
  uint64_t keyHash(std::string_view path) {
    bool ascii;
    const uint64_t hash = hashBytes(path, true, ascii);
    if (ascii) return hash;
    return hashBytes(lowered(path, key_), false, ascii);
  }

  const std::vector<File>& files_;
  std::vector<uint64_t> slots_;  // 0, or tag << 32 | (file index + 1)
  std::string key_, other_;
};

}  // namespace

Status Manifest::Validate() const {
  if (Format != kManifestFormat) {
    return Fail("manifest format {} is not supported (this launcher reads {})", Format,
                kManifestFormat);
  }
  if (!UsableVersion(Version)) return Fail("manifest has no usable version");
  if (Status st = ValidPath(Launch); !st) return Fail("launch path: {}", W(st.error()));

  // A manifest is at most 256 MiB, far fewer files than the 32-bit indexes of PathKeys can count.
  PathKeys seen(Files);
  constexpr size_t kAhead = 8;
  std::array<uint64_t, kAhead> hashes{};
  for (size_t index = 0; index < std::min(kAhead, Files.size()); ++index) {
    hashes[index] = seen.Prefetch(index);
  }
  bool selfSeen = false;
  bool launchFound = false;
  for (size_t index = 0; index < Files.size(); ++index) {
    const File& f = Files[index];
    const uint64_t hash = hashes[index % kAhead];
    if (index + kAhead < Files.size()) hashes[index % kAhead] = seen.Prefetch(index + kAhead);
    if (f.Self) {
      if (f.Path != kSelfPath) return Fail("self file must be {}, not {}", kSelfPath, Q(f.Path));
    } else if (Status st = ValidPath(f.Path); !st) {
      return Fail("file {}: {}", Q(f.Path), W(st.error()));
    }
    if (f.Self ? std::exchange(selfSeen, true) : !seen.Insert(index, hash)) {
      return Fail("file {} appears twice (Windows paths ignore case)", Q(f.Path));
    }
    if (!f.Self && std::string_view(f.Path) == Launch) launchFound = true;
    if (f.Size < 0 || !f.SHA256.valid) return Fail("file {}: bad size or hash", Q(f.Path));
    int64_t sum = 0;
    for (const Chunk& c : f.Chunks) {
      // Every length is at least 1, so a sum beyond the 64-bit range could never equal a size;
      // the chunk that would carry it there is refused before the addition can wrap.
      if (!c.H.valid || c.N < 1 || c.Z < 0 || c.N > std::numeric_limits<int64_t>::max() - sum) {
        return Fail("file {}: bad chunk", Q(f.Path));
      }
      sum += c.N;
    }
    if (sum != f.Size) {
      return Fail("file {}: chunks add up to {}, size is {}", Q(f.Path), sum, f.Size);
    }
    for (const Patch& p : f.Patches) {
      if (!p.From.valid || !p.H.valid || p.N < 1) return Fail("file {}: bad patch", Q(f.Path));
    }
  }
  if (Status st = checkFolders(Files); !st) return st;
  if (Status st = checkDirs(Files, Dirs); !st) return st;
  if (!launchFound) return Fail("launch file {} is not in the manifest", Q(Launch));
  return {};
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  // A large manifest's million small paths and chunk lists go to a pool, and its file list is
  // reserved whole: the memory is then touched block after block (with large pages where the
  // system has them) rather than as a heap block and fresh page per file.
  const size_t poolBytes = bytes.size() / 8 * 5;  // paths and chunks take about half the text
  Manifest m;
  bool direct;
  {
    PoolScope pool(poolBytes);
    // A file takes at least its digest's 64 digits and the member names: more files than that
    // cannot validate, and the list grows past a reservation anyway. Only the pages filled in
    // are ever touched.
    constexpr size_t kLeastFileBytes = 88;
    m.Files.reserve(bytes.size() / kLeastFileBytes);
    platform::AdviseLargePages(m.Files.data(), m.Files.capacity() * sizeof(File));
    direct = base::json::detail::DecodeDirect(bytes, m);
    if (!direct) m = Manifest();
  }
  if (!direct) {
    // The tree-based reader decides and words every error; a pool of its own, as the one above
    // may hold what the one-pass reader left half done.
    PoolScope pool(poolBytes);
    if (Status st = base::json::detail::DecodeTree(bytes, m); !st) {
      return Fail("manifest: {}", W(st.error()));
    }
  }
  if (Status st = m.Validate(); !st) return std::unexpected(std::move(st.error()));
  return m;
}

std::string EncodeManifest(const Manifest& m) { return base::json::Encode(m); }

Status ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return Fail("bad segment");
  bool forbidden = false;
  unsigned char high = 0;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    forbidden |= kForbiddenByte[u];
    high |= u;
  }
  if (forbidden) return Fail("forbidden character");
  // JSON readers turn each bad byte into U+FFFD, so a launcher would create another name.
  if ((high & 0x80) != 0 && !validUTF8(name)) return Fail("not valid UTF-8");
  if (name.back() == ' ' || name.back() == '.') return Fail("segment ends in space or dot");
  // Refused on every system: a release made for Windows players that holds one is broken.
  if (deviceName(name)) return Fail("reserved device name");
  return {};
}

Status ValidPath(std::string_view path) {
  if (path.empty() || path.size() > 400) return Fail("empty or too long");
  if (path.front() == '/') return Fail("absolute");
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (Status st = ValidName(path.substr(start, end - start)); !st) return st;
    if (end == path.size()) return {};
    start = end + 1;
  }
}

Status CheckStoreName(std::string_view what, std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return Fail("{} {} is not usable ({})", what, Q(name), why);
  };
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return refuse(R"(it must not be empty or hold "/", "\", ":" or "..")");
  }
  // A line feed would forge a line of the launcher's log; a NUL would cut the name short.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return refuse("it holds a control character");
    }
  }
  if (!validUTF8(name)) return refuse("it is not valid UTF-8");
  if (deviceName(name)) return refuse("it is a reserved device name");
  return {};
}

bool UsableVersion(std::string_view text) { return CheckStoreName("version", text).has_value(); }

bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  // A fixed-length loop without early exit vectorises; two or three digests per file make this
  // a large part of validating a big manifest.
  unsigned char bytes[64];
  std::memcpy(bytes, text.data(), sizeof bytes);
  unsigned char bad = 0;
  for (unsigned char c : bytes) {
    bad |= static_cast<unsigned char>(static_cast<unsigned char>(c - '0') > 9) &
           static_cast<unsigned char>(static_cast<unsigned char>(c - 'a') > 5);
  }
  return bad == 0;
}

std::string Hex(std::string_view bytes) { return base::Sha256Hex(bytes); }

Hash Sum(std::string_view bytes) {
  base::Sha256 h;
  h.Update(bytes);
  return Hash(h.Finish());
}

Hash::Hash(std::string_view text) {
  if (text.size() != 64) return;
  // No early exit: the fixed-length loop vectorises, and two or three digests per file make this
  // a large part of reading a big manifest.
  unsigned char in[64];
  std::memcpy(in, text.data(), sizeof in);
  unsigned char bad = 0;
  for (size_t i = 0; i < sizeof in; ++i) {
    const unsigned char c = in[i];
    const unsigned char digit = static_cast<unsigned char>(c - '0');
    const unsigned char letter = static_cast<unsigned char>(c - 'a');
    bad |= static_cast<unsigned char>(digit > 9) & static_cast<unsigned char>(letter > 5);
    in[i] = digit <= 9 ? digit : static_cast<unsigned char>(letter + 10);
  }
  if (bad != 0) return;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(in[2 * i] << 4 | in[2 * i + 1]);
  }
  valid = true;
}

std::string Hash::Text() const {
  if (!valid) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool FromNothing(const Patch& p) {
  static const Hash kNothing = Sum("");
  return p.From == kNothing;
}

Result<std::optional<Manifest>> Installed(std::string_view root) {
  auto got = ReadInstalled(root);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move((*got)->manifest));
}

Result<std::optional<InstalledRelease>> ReadInstalled(std::string_view root) {
  Result<std::string> bytes = readStateFile(installedPath(MakeLayout(root)), kMaxInstalledBytes);
  if (!bytes) {
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) {
      return std::optional<InstalledRelease>();
    }
    return std::unexpected(std::move(bytes.error()));
  }
  Result<Manifest> m = ParseManifest(*bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<InstalledRelease>(InstalledRelease{std::move(*m), std::move(*bytes)});
}

}  // namespace patch
