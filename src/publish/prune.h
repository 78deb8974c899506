// Deleting the releases a store no longer needs, and then the chunk objects no kept release uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace publish {

// Nothing younger than this is deleted: neither a chunk object that no manifest names yet (a
// release in progress writes its objects first and its manifest last, and touches the objects
// it finds already stored) nor a manifest whose channel pointer may not be written yet. Two days
// outlast any publishing run by far, and leave the objects of a release that is stopped and
// resumed the next day.
inline constexpr std::chrono::hours kDefaultPruneGrace{48};

struct PruneOptions {
  std::string store;
  int keepNewest = 0;                     // the newest versions kept besides the channels' own
  std::vector<std::string> keepVersions;  // further versions kept; each must be published
  std::chrono::seconds grace = kDefaultPruneGrace;
  bool dryRun = false;                          // only say what would go
  std::optional<std::chrono::sys_seconds> now;  // none: the clock's
};

struct PruneSummary {
  std::vector<std::string> kept;     // versions, oldest first
  std::vector<std::string> removed;  // versions (manifest and signature), oldest first
  int64_t objectsKept = 0;           // chunk objects (raw or compressed) a kept version uses
  int64_t objectsRemoved = 0;
  int64_t youngObjects = 0;  // unused objects left because they are younger than the grace
  int64_t bytesFreed = 0;    // of the removed manifests, signatures and objects
};

// Keeps every version a channel points to, the keepNewest newest (in ListStore's order), the named
// ones and those younger than the grace period; deletes the other manifests with their
// signatures, then every chunk object that no kept manifest uses and that is older than the grace
// period. A channel pointer or kept manifest that cannot be read stops it before anything is
// deleted. With dryRun nothing is deleted and the summary says what would be.
[[nodiscard]] base::Result<PruneSummary> Prune(const PruneOptions& options);

}  // namespace publish
