#include "patch/manifest.h"

#include <bit>
#include <cstdint>
#include <deque>
#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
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

// The self file's duplicate key: no path can hold a NUL byte, so it never meets an ordinary one.
constexpr std::string_view kSelfKey{"\0self", 5};

// The keys seen so far by Validate's duplicate test: an open-addressing set of views, sized once
// for the whole list. Keys are views of the files' paths where lower-casing changes nothing
// (the usual case) and of lower-cased copies kept in lowered_ otherwise.
class KeySet {
 public:
  explicit KeySet(size_t count) : slots_(std::bit_ceil(count * 2 + 2)) {}

  // Records the key of a path; false when an equal key was recorded before.
  bool Insert(std::string_view path, bool self) {
    std::string_view key = self ? kSelfKey : path;
    if (!self && needsLowering(path)) key = lowered_.emplace_back(base::ToLowerSimple(path));
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].data() == nullptr) {
        slots_[i] = key;
        return true;
      }
      if (slots_[i] == key) return false;
    }
  }

 private:
  static bool needsLowering(std::string_view path) {
    for (char c : path) {
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  }

  std::vector<std::string_view> slots_;  // a null data() marks a free slot; keys are never empty
  std::deque<std::string> lowered_;      // a deque never moves its strings
};

}  // namespace

Status Manifest::Validate() const {
  if (Format != kManifestFormat) {
    return Fail("manifest format {} is not supported (this launcher reads {})", Format,
                kManifestFormat);
  }
  if (Version.empty() || Version.find_first_of("/\\:") != std::string::npos ||
      Version.find("..") != std::string::npos) {
    return Fail("manifest has no usable version");
  }
  if (Status st = ValidPath(Launch); !st) return Fail("launch path: {}", W(st.error()));

  KeySet seen(Files.size());
  bool launchFound = false;
  for (const File& f : Files) {
    if (f.Self) {
      if (f.Path != kSelfPath) return Fail("self file must be {}, not {}", kSelfPath, Q(f.Path));
    } else if (Status st = ValidPath(f.Path); !st) {
      return Fail("file {}: {}", Q(f.Path), W(st.error()));
    }
    if (!seen.Insert(f.Path, f.Self)) {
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

Status ValidPath(std::string_view path) {
  if (path.empty() || path.size() > 400) return Fail("empty or too long");
  if (path.front() == '/') return Fail("absolute");
  // Nine bytes that Windows refuses in a name; NUL is one of them.
  constexpr std::string_view kForbidden{"\\:<>\"|?*\0", 9};
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return Fail("bad segment");
    if (seg.find_first_of(kForbidden) != std::string_view::npos) {
      return Fail("forbidden character");
    }
    // Characters below U+0020 are single bytes in UTF-8, and an invalid byte counts as U+FFFD,
    // so testing bytes is testing characters.
    for (char c : seg) {
      if (static_cast<unsigned char>(c) < 0x20) return Fail("forbidden character");
    }
    if (seg.back() == ' ' || seg.back() == '.') return Fail("segment ends in space or dot");
    if (end == path.size()) return {};
    start = end + 1;
  }
}

bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Hex(std::string_view bytes) { return base::Sha256Hex(bytes); }

Result<std::optional<Manifest>> Installed(std::string_view root) {
  Result<std::string> bytes = platform::ReadFile(platform::Join({root, "state", "installed.json"}));
  if (!bytes) {
    if (bytes.error().kind == base::ErrorKind::kNotFound) return std::optional<Manifest>();
    return std::unexpected(std::move(bytes.error()));
  }
  Result<Manifest> m = ParseManifest(*bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<Manifest>(std::move(*m));
}

}  // namespace patch
