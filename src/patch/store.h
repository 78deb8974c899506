// Keys of the release store: where channel pointers, manifests, signatures and chunks lie.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace patch {

struct Hash;  // patch/manifest.h

// The channel a launcher follows, and a release is published to, when none is named.
inline constexpr std::string_view kDefaultChannel = "stable";

// Largest objects read from a store, by the launcher and by the publisher's check.
inline constexpr int64_t kMaxPointerBytes = 64 * 1024;
inline constexpr int64_t kMaxManifestBytes = 256 * 1024 * 1024;
inline constexpr int64_t kMaxSignatureBytes = 1024;

// "channels/" + channel + ".json": the channel pointer.
std::string ChannelKey(std::string_view channel);
// "channels/" + channel + ".json.sig": the channel pointer's detached signature.
std::string ChannelSigKey(std::string_view channel);
// "manifests/" + version + ".json": a version's manifest.
std::string ManifestKey(std::string_view version);
// "manifests/" + version + ".json.sig": its detached signature.
std::string SigKey(std::string_view version);
// "objects/" + hash[0:2] + "/" + hash: one chunk, named by its SHA-256.
std::string ObjectKey(std::string_view hash);
// ObjectKey(hash) + ".zst": the same chunk as one zstd frame. It lies beside the raw object, so
// the store's folders, its prune and any server rule for "objects/" cover both, and the ending
// says what the bytes are to anyone looking at the store.
std::string ZObjectKey(std::string_view hash);
// The same keys for a manifest's digest (templates, so that text, which converts to a Hash,
// still takes the overloads above).
template <std::same_as<Hash> D>
std::string ObjectKey(const D& hash) {
  return ObjectKey(hash.Text());
}
template <std::same_as<Hash> D>
std::string ZObjectKey(const D& hash) {
  return ZObjectKey(hash.Text());
}

// key as the path of an address: every byte but ASCII letters, digits, "-", ".", "_", "~" and
// "/" as "%" and two upper-case hexadecimal digits. A store's versions and channel names may hold
// any other character ("#", "?", "%", a space), which must reach the server as part of the key.
std::string EscapeKey(std::string_view key);

// A channel pointer (channels/{channel}.json): the channel's current version, the key of its
// manifest and the manifest's SHA-256. Its form is checked by the caller: Manifest must equal
// ManifestKey(Version) and SHA256 must pass isHex64.
//
// A signed pointer (one with a signature file at ChannelSigKey) also says for which channel it
// was made, where it stands in the channel's history and until when its signature holds. Older
// launchers skip these members; pointers of older publishers lack them.
struct Pointer {
  std::string Version;   // "version"
  std::string Manifest;  // "manifest"
  std::string SHA256;    // "sha256": of the manifest file's exact bytes
  std::string Channel;   // "channel": the channel it was published for
  int64_t Sequence = 0;  // "sequence": 1 for the channel's first pointer, one more per change
  std::string Expires;   // "expires": UTC time "YYYY-MM-DDTHH:MM:SSZ" its signature holds until
};

// The channel pointer file of p: compact JSON with the members in record order (channel,
// sequence and expires left out when empty or 0) and a final line feed.
std::string EncodePointer(const Pointer& p);

// The channel pointer file of version, whose manifest file's SHA-256 is sha256: compact JSON with
// the members in record order, the manifest member ManifestKey(version), and a final line feed.
std::string EncodePointer(std::string_view version, std::string_view sha256);

// Decodes a channel pointer with the JSON conventions (base/json.h); other members are ignored.
// The error is the JSON reader's, for the caller to wrap.
[[nodiscard]] base::Result<Pointer> DecodePointer(std::string_view bytes);

// A point in time as the store writes it: "YYYY-MM-DDTHH:MM:SSZ", always UTC.
std::string FormatUTC(std::chrono::sys_seconds t);
// Reads that form exactly (4-digit year from 1970, a real date, 24-hour time); none otherwise.
std::optional<std::chrono::sys_seconds> ParseUTC(std::string_view text);

// Whether sigFile, a signature file of the store (128 hexadecimal digits, either case, white
// space around them allowed), holds a pure Ed25519 signature of bytes under the 32-byte pubKey.
bool SignatureFileValid(std::string_view pubKey, std::string_view bytes, std::string_view sigFile);

}  // namespace patch
