// Manifests: one release of the game, its files and their content chunks. The JSON form is
// described in doc/formats.md.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "patch/pool.h"

namespace patch {

using base::Error;
using base::Result;
using base::Status;

// The self file's path: the launcher's own executable, installed in the install root.
inline constexpr std::string_view kSelfPath = "RoDizudizi.exe";
// The only manifest format this launcher reads.
inline constexpr int64_t kManifestFormat = 1;

// A SHA-256 as a manifest names it. The JSON text is 64 lowercase hexadecimal digits; the record
// keeps the 32 bytes, so that a large manifest's files and chunks need no heap block per digest.
// Any other text reads as a digest that is not valid (Validate refuses it where the manifest's
// rules put the test), and a not valid digest is written as empty text. Value type; compares and
// hashes by its bytes.
struct Hash {
  base::Sha256Bytes bytes{};
  bool valid = false;

  Hash() = default;
  explicit Hash(const base::Sha256Bytes& sum) : bytes(sum), valid(true) {}
  // From its text: valid exactly when isHex64(text). Not explicit, so that the text form reads
  // where a digest is wanted ("Chunk{Hex(bytes), n}").
  Hash(std::string_view text);
  Hash(const std::string& text) : Hash(std::string_view(text)) {}
  Hash(const char* text) : Hash(std::string_view(text)) {}

  // The 64 lowercase hexadecimal digits; empty when not valid.
  [[nodiscard]] std::string Text() const;

  friend bool operator==(const Hash&, const Hash&) = default;
};

// One piece of a file's content; also a chunk object's name in the store.
struct Chunk {
  Hash H;         // "h": SHA-256 of the chunk's bytes, 64 lowercase hex digits
  int64_t N = 0;  // "n": length in bytes, at least 1
  // "z", left out when 0: length of the chunk's compressed object (ZObjectKey), or 0 when the
  // store holds none. Launchers that predate it skip the member and fetch the raw object.
  int64_t Z = 0;

  // Whether a launcher fetches the compressed object: one is offered and it is smaller.
  [[nodiscard]] bool Compressed() const { return Z > 0 && Z < N; }
  // The length of the object a launcher downloads for the chunk: the compressed one where there
  // is one, else the raw one.
  [[nodiscard]] int64_t Fetched() const { return Compressed() ? Z : N; }
};

// A binary patch that makes a file from the file of the same path in an older release, or from
// nothing (FromNothing) (patch/delta_apply.h). Its object lies in the store under its own hash, as
// a chunk object does (ObjectKey). Launchers that predate patches skip the member that lists them.
struct Patch {
  Hash From;      // "from": SHA-256 of the older file the patch applies to
  Hash H;         // "h": SHA-256 of the patch object, its name in the store
  int64_t N = 0;  // "n": the patch object's length, at least 1
};

// Whether p applies to the empty file (From is the SHA-256 of no bytes): it makes its file from
// nothing, as one compressed stream, so it serves an install that has no older file at all.
[[nodiscard]] bool FromNothing(const Patch& p);

// A file's path and chunk list. Those of a parsed manifest share a few large blocks (pool.h)
// that live as long as the last of them; any other is on the heap, as a std::string or
// std::vector would be. Both read and change like their standard counterparts.
using PathText = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;
using ChunkList = std::vector<Chunk, PoolAllocator<Chunk>>;
using PatchList = std::vector<Patch, PoolAllocator<Patch>>;

// A path compares with any text, std::string included.
inline bool operator==(const PathText& a, std::string_view b) { return std::string_view(a) == b; }

// One file of a release.
struct File {
  PathText Path;      // "path": below the game folder with "/", or kSelfPath
  int64_t Size = 0;   // "size"
  Hash SHA256;        // "sha256": of the whole file
  bool Self = false;  // "self", left out when false (beside the digest: no padding)
  // "x", left out when false: a program, installed with its executable bits set where the system
  // has them (ignored on Windows). Launchers that predate it skip the member.
  bool Exec = false;
  ChunkList Chunks;   // "chunks": back to back, adding up to Size
  PatchList Patches;  // "patches", left out when empty: from older files, newest release first
};

// One release. A manifest that passed Validate keeps the invariants every other part relies on.
struct Manifest {
  int64_t Format = 0;       // "format"
  std::string Version;      // "version"
  std::string Commit;       // "commit", left out when empty
  std::string Created;      // "created", left out when empty
  std::string Launch;       // "launch": Path of an ordinary file
  std::vector<File> Files;  // "files", in the release's order
  // "dirs", left out when empty: folders below the game folder that hold nothing in the release,
  // so that no file's path creates them. Launchers that predate it skip the member.
  std::vector<std::string> Dirs;

  // The first broken rule, or success. Rules, in order: the format; the version (UsableVersion);
  // the launch path; then per file in list order its path (the self
  // file must be exactly kSelfPath), the case-insensitive duplicate test (simple Unicode
  // lower-case mapping; the self file has a key of its own), size and digest, each chunk (a
  // negative compressed length is a "bad chunk" too), the chunks' sum against the size; then
  // that no ordinary file has the name of a folder of another, in any letter case; finally
  // that Launch names an ordinary file. A chunk whose length would carry the running sum past the
  // 64-bit signed range is a "bad chunk": no file can be that long; then each patch (both
  // digests valid, a length of at least 1, else "bad patch"). One pass over the list, and one
  // more over the paths of files in folders. Then each of Dirs: its path (ValidPath), not twice
  // and not the path of an ordinary file or of a folder that an ordinary file's path would need
  // to be, in any letter case.
  [[nodiscard]] Status Validate() const;
};

// A digest's JSON form (base/json.h): its text.
inline void JsonFromText(std::string_view text, Hash& d) { d = Hash(text); }
inline std::string JsonText(const Hash& d) { return d.Text(); }

// The JSON members of the records (base/json.h).
template <typename V>
void JsonFields(V& v, Chunk& c) {
  v("h", c.H);
  v("n", c.N);
  v("z", c.Z, base::json::kOmitEmpty);
}

template <typename V>
void JsonFields(V& v, Patch& p) {
  v("from", p.From);
  v("h", p.H);
  v("n", p.N);
}

template <typename V>
void JsonFields(V& v, File& f) {
  v("path", f.Path);
  v("size", f.Size);
  v("sha256", f.SHA256);
  v("chunks", f.Chunks);
  v("self", f.Self, base::json::kOmitEmpty);
  v("x", f.Exec, base::json::kOmitEmpty);
  v("patches", f.Patches, base::json::kOmitEmpty);
}

template <typename V>
void JsonFields(V& v, Manifest& m) {
  v("format", m.Format);
  v("version", m.Version);
  v("commit", m.Commit, base::json::kOmitEmpty);
  v("created", m.Created, base::json::kOmitEmpty);
  v("launch", m.Launch);
  v("files", m.Files);
  v("dirs", m.Dirs, base::json::kOmitEmpty);
}

// Decodes manifest bytes with the JSON conventions (base/json.h) and validates the record.
// Decoding errors read "manifest: <reason>" and wrap the JSON error; a validation error is
// returned unchanged.
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view bytes);

// The compact JSON text of a manifest (for the publishing tool and tests): members in the order
// of the records, "commit", "created" and "self" left out when empty, an empty chunk list as null.
std::string EncodeManifest(const Manifest& m);

// The one name rule of launcher and publisher, so that the publisher never writes what a launcher
// refuses. Tests one name of a file or folder (a segment of a manifest path): "bad segment" (empty,
// "." or ".."), "forbidden character" (any of \ : < > " | ? *, or a byte below 0x20), "not valid
// UTF-8", "segment ends in space or dot", "reserved device name" (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, CONIN$, CONOUT$ in any case, also with an extension or blanks before it: "nul.txt",
// "Con .log"; refused on every system). How long a name this system holds is not tested here
// (platform::CheckNameLength).
[[nodiscard]] Status ValidName(std::string_view name);

// Tests one manifest path: "empty or too long" (over 400 bytes), "absolute", then ValidName's
// errors for each "/"-separated segment.
[[nodiscard]] Status ValidPath(std::string_view path);

// Versions and channel names name files in the store and, for versions, a folder of the staging
// tree: not empty, no "/", backslash, ":" or "..", no control character, valid UTF-8, not a
// device name. The error names the value: `version "aux" is not usable (it is a reserved device
// name)`, what being "version" or "channel". Checked before any store key is built from a name.
[[nodiscard]] Status CheckStoreName(std::string_view what, std::string_view name);
// Whether CheckStoreName accepts text as a version.
[[nodiscard]] bool UsableVersion(std::string_view text);

// True for exactly 64 lowercase hexadecimal digits.
bool isHex64(std::string_view text);

// The SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string Hex(std::string_view bytes);
// The SHA-256 of bytes, as a Hash.
Hash Sum(std::string_view bytes);

// The installed release of an install root (state/installed.json): none when the file or one of
// its folders does not exist, an error when it cannot be read or does not validate.
[[nodiscard]] Result<std::optional<Manifest>> Installed(std::string_view root);

// The installed release and the exact bytes of installed.json it was parsed from.
struct InstalledRelease {
  Manifest manifest;
  std::string bytes;
};

// Installed, with the bytes.
[[nodiscard]] Result<std::optional<InstalledRelease>> ReadInstalled(std::string_view root);

}  // namespace patch

template <>
struct std::hash<patch::Hash> {
  size_t operator()(const patch::Hash& d) const noexcept {
    // The bytes of a SHA-256 are as good as random already.
    size_t h;
    std::memcpy(&h, d.bytes.data(), sizeof h);
    return h;
  }
};

template <>
struct fmt::formatter<patch::Hash> : fmt::formatter<std::string_view> {
  auto format(const patch::Hash& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.Text(), ctx);
  }
};
