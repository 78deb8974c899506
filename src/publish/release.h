// Publishing a release into a store on disk, and pointing channels at releases.
//
// Everything a launcher reads is in place before the thing that names it: chunk objects, then
// the manifest, then its signature, and last the channel pointer. Each is written to a temporary
// file and renamed, so a launcher reading the store meanwhile sees the old release or the new.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/compress.h"
#include "base/error.h"
#include "patch/store.h"
#include "publish/chunker.h"
#include "publish/inspect.h"
#include "publish/patches.h"
#include "publish/scan.h"

namespace publish {

using patch::kDefaultChannel;
// How long a channel pointer's signature holds unless told otherwise.
inline constexpr int kDefaultExpiryDays = 30;
inline constexpr int kMaxExpiryDays = 3650;

// How a channel pointer is written: signed with privateKey (beside it, at ChannelSigKey) or not,
// and until when its signature holds.
struct PointerOptions {
  std::string privateKey;  // 32 bytes, or empty for an unsigned pointer
  int expiryDays = kDefaultExpiryDays;
  std::optional<std::chrono::sys_seconds> now;  // the time it is written; none: the clock's
};

// What a channel pointer was written with.
struct PointerSummary {
  std::string sha256;      // of the manifest it names
  int64_t sequence = 0;    // one more than the channel's previous pointer (1 for its first)
  std::string expires;     // "YYYY-MM-DDTHH:MM:SSZ"
  bool signedNow = false;  // a signature file was written beside it
};

struct ReleaseOptions {
  std::string store;       // the store folder (created if missing)
  std::string from;        // the game folder
  std::string version;     // the new release's version
  std::string launch;      // the program to start, relative to the game folder, with "/"
  std::string self;        // the launcher executable to ship as the self file, or empty
  std::string privateKey;  // 32 bytes to sign the manifest and the pointer with, or empty for none
  std::string channel{kDefaultChannel};
  std::string commit;                           // free text for the manifest's "commit", or empty
  std::string created;                          // free text for the manifest's "created", or empty
  int expiryDays = kDefaultExpiryDays;          // of the channel pointer's signature
  std::optional<std::chrono::sys_seconds> now;  // the time of publishing; none: the clock's
  ChunkSizes sizes;
  // zstd level of the chunks' compressed objects, 0 for none (ScanOptions::compressLevel).
  int compressLevel = base::kDefaultCompressLevel;
  // Also stores the raw objects of chunks that have compressed ones (ScanOptions::keepRaw).
  bool keepRaw = false;
  int threads = 2;
  // The versions to make patches from (publish/patches.h); none: the channel's last
  // kDefaultPatchBases releases (PatchBases); an empty list: no patches.
  std::optional<std::vector<std::string>> deltaFrom;
  int deltaLevel = base::kMaxCompressLevel;  // zstd level of the patches
  // Only work out what would be published: nothing in the store is written or changed.
  bool dryRun = false;
  // Progress: one call per file as it is finished (from worker threads, serialised).
  std::function<void(const patch::File& file, int64_t newChunks)> fileDone;
  // Progress: once, before any file is read, with the number of files and their bytes.
  std::function<void(int64_t files, int64_t bytes)> started;
  // Progress: ScanOptions::chunkHashed (from worker threads at once).
  std::function<void(int64_t bytes)> chunkHashed;
};

struct ReleaseSummary {
  ScanStats stats;
  std::string manifestKey;
  std::string sha256;      // of the manifest's bytes
  bool existed = false;    // the version was already published with this content
  bool signedNow = false;  // a signature was written
  PointerSummary pointer;  // not with dryRun
  // The versions patches were made from, and what making them and the patches from nothing did
  // (patched: not with dryRun, with -delta-from none, nor for a version published again).
  std::vector<std::string> patchBases;
  bool patched = false;
  PatchStats patches;
  // Not with dryRun: what a player on each of patchBases downloads, in their order, and what a
  // fresh install downloads.
  std::vector<std::pair<std::string, PatchCost>> costs;
  int64_t installBytes = 0;
  // With dryRun: the version the channel points to now (empty when none can be read) and the
  // patch from it to the new release (from nothing when there is none).
  std::string previous;
  PatchCost patch;
};

// Publishes a release and points the channel at it (with dryRun: only says what that would
// write and what the patch from the channel's current version costs). A version that is already
// published with the same content (launch file and every file's path, size, digest and chunks) is
// published again without changing its manifest; with other content it is refused.
[[nodiscard]] base::Result<ReleaseSummary> Release(const ReleaseOptions& options);

// Points channel at a published version with a new pointer (its sequence one higher, signed
// again when a key is given). The manifest must be valid and its chunk objects present.
[[nodiscard]] base::Result<PointerSummary> Promote(std::string_view store, std::string_view channel,
                                                   std::string_view version,
                                                   const PointerOptions& pointer = {});

// Writes channel's pointer to version: the signature file first (with a key), then the pointer.
// Refuses a channel whose pointer is signed when no key is given, since launchers that have seen
// it signed refuse an unsigned one, and a channel at the largest sequence number.
[[nodiscard]] base::Result<PointerSummary> WritePointer(std::string_view store,
                                                        std::string_view channel,
                                                        std::string_view version,
                                                        std::string_view sha256,
                                                        const PointerOptions& o);

}  // namespace publish
