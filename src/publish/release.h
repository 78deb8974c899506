// Publishing a release into a store on disk, and pointing channels at releases.
//
// Everything a launcher reads is in place before the thing that names it: chunk objects, then
// the manifest, then its signature, and last the channel pointer. Each is written to a temporary
// file and renamed, so a launcher reading the store meanwhile sees the old release or the new.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "publish/chunker.h"
#include "publish/scan.h"

namespace publish {

inline constexpr std::string_view kDefaultChannel = "stable";

struct ReleaseOptions {
  std::string store;       // the store folder (created if missing)
  std::string from;        // the game folder
  std::string version;     // the new release's version
  std::string launch;      // the program to start, relative to the game folder, with "/"
  std::string self;        // the launcher executable to ship as the self file, or empty
  std::string privateKey;  // 32 bytes to sign the manifest with, or empty for no signature
  std::string channel{kDefaultChannel};
  std::string commit;   // free text for the manifest's "commit", or empty
  std::string created;  // free text for the manifest's "created", or empty
  ChunkSizes sizes;
  int threads = 2;
  // Progress: one call per file as it is finished (from worker threads, serialised).
  std::function<void(const patch::File& file, int64_t newChunks)> fileDone;
};

struct ReleaseSummary {
  ScanStats stats;
  std::string manifestKey;
  std::string sha256;      // of the manifest's bytes
  bool existed = false;    // the version was already published with this content
  bool signedNow = false;  // a signature was written
};

// Publishes a release and points the channel at it. A version that is already published with
// the same content (launch file and every file's path, size, digest and chunks) is published
// again without changing its manifest; with other content it is refused.
[[nodiscard]] base::Result<ReleaseSummary> Release(const ReleaseOptions& options);

// Points channel at a published version. Returns the manifest's digest. The manifest must be
// valid and its chunk objects present.
[[nodiscard]] base::Result<std::string> Promote(std::string_view store, std::string_view channel,
                                                std::string_view version);

}  // namespace publish
