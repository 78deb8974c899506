#include "patch/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "patch/layout.h"
#include "platform/platform.h"

namespace patch {

using base::Fail;
using base::Q;
using base::W;
using base::json::kOmitEmpty;

template <typename V>
void JsonFields(V& v, Chunk& c) {
  v("h", c.H);
  v("n", c.N);
}

template <typename V>
void JsonFields(V& v, File& f) {
  v("path", f.Path);
  v("size", f.Size);
  v("sha256", f.SHA256);
  v("chunks", f.Chunks);
  v("self", f.Self, kOmitEmpty);
}

template <typename V>
void JsonFields(V& v, Manifest& m) {
  v("format", m.Format);
  v("version", m.Version);
  v("commit", m.Commit, kOmitEmpty);
  v("created", m.Created, kOmitEmpty);
  v("launch", m.Launch);
  v("files", m.Files);
}

namespace {

// Validate's duplicate test over ordinary files: an open-addressing set of file indexes, sized
// once for the whole list, keyed by the lower-cased path. Keys are not stored: a slot holds the
// file's index and 32 bits of its key's hash, and the rare slot whose bits match is confirmed by
// lower-casing that file's path again. The self file has a key of its own (NUL + "self") that no
// path can equal, so the caller tests it with a flag.
class PathKeys {
 public:
  explicit PathKeys(const std::vector<File>& files)
      : files_(files), slots_(std::bit_ceil(files.size() * 2 + 2)) {}

  // Records the key of files[index]; false when an equal key was recorded before.
  bool Insert(size_t index) {
    const std::string_view key = lowered(files_[index].Path, key_);
    const uint64_t hash = std::hash<std::string_view>{}(key);
    const uint64_t tag = hash >> 32;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = tag << 32 | (index + 1);
        return true;
      }
      if (slot >> 32 == tag && lowered(files_[(slot & 0xFFFFFFFF) - 1].Path, other_) == key) {
        return false;
      }
    }
  }

 private:
  // path lower-cased, in scratch unless lower-casing changes nothing.
  static std::string_view lowered(const std::string& path, std::string& scratch) {
    bool needs = false;
    for (char c : path) needs |= (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    if (!needs) return path;
    scratch.clear();
    base::AppendLowerSimple(scratch, path);
    return scratch;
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
  bool selfSeen = false;
  bool launchFound = false;
  for (size_t index = 0; index < Files.size(); ++index) {
    const File& f = Files[index];
    if (f.Self) {
      if (f.Path != kSelfPath) return Fail("self file must be {}, not {}", kSelfPath, Q(f.Path));
    } else if (Status st = ValidPath(f.Path); !st) {
      return Fail("file {}: {}", Q(f.Path), W(st.error()));
    }
    if (f.Self ? std::exchange(selfSeen, true) : !seen.Insert(index)) {
      return Fail("file {} appears twice (Windows paths ignore case)", Q(f.Path));
    }
    if (!f.Self && f.Path == Launch) launchFound = true;
    if (f.Size < 0 || !isHex64(f.SHA256)) return Fail("file {}: bad size or hash", Q(f.Path));
    int64_t sum = 0;
    for (const Chunk& c : f.Chunks) {
      // Every length is at least 1, so a sum beyond the 64-bit range could never equal a size;
      // the chunk that would carry it there is refused before the addition can wrap.
      if (!isHex64(c.H) || c.N < 1 || c.N > std::numeric_limits<int64_t>::max() - sum) {
        return Fail("file {}: bad chunk", Q(f.Path));
      }
      sum += c.N;
    }
    if (sum != f.Size) {
      return Fail("file {}: chunks add up to {}, size is {}", Q(f.Path), sum, f.Size);
    }
  }
  if (!launchFound) return Fail("launch file {} is not in the manifest", Q(Launch));
  return {};
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  Manifest m;
  if (Status st = base::json::Decode(bytes, m); !st) return Fail("manifest: {}", W(st.error()));
  if (Status st = m.Validate(); !st) return std::unexpected(std::move(st.error()));
  return m;
}

std::string EncodeManifest(const Manifest& m) { return base::json::Encode(m); }

namespace {

// The bytes a path segment must not hold: the nine that Windows refuses in a name (NUL among
// them) and every other byte below 0x20. Characters below U+0020 are single bytes in UTF-8, and
// an invalid byte counts as U+FFFD, which passes, so testing bytes is testing characters.
constexpr auto kForbiddenByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (unsigned char c : std::string_view("\\:<>\"|?*")) table[c] = true;
  return table;
}();

}  // namespace

Status ValidPath(std::string_view path) {
  if (path.empty() || path.size() > 400) return Fail("empty or too long");
  if (path.front() == '/') return Fail("absolute");
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return Fail("bad segment");
    bool forbidden = false;
    for (char c : seg) forbidden |= kForbiddenByte[static_cast<unsigned char>(c)];
    if (forbidden) return Fail("forbidden character");
    if (seg.back() == ' ' || seg.back() == '.') return Fail("segment ends in space or dot");
    if (end == path.size()) return {};
    start = end + 1;
  }
}

bool UsableVersion(std::string_view text) {
  return !text.empty() && text.find_first_of("/\\:") == std::string_view::npos &&
         text.find("..") == std::string_view::npos;
}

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

Result<std::optional<Manifest>> Installed(std::string_view root) {
  Result<std::string> bytes = platform::ReadFile(installedPath(MakeLayout(root)));
  if (!bytes) {
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return std::optional<Manifest>();
    return std::unexpected(std::move(bytes.error()));
  }
  Result<Manifest> m = ParseManifest(*bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<Manifest>(std::move(*m));
}

}  // namespace patch
