// The run state of one update: the options after defaults, the download client, the install
// root's folders, the run's counters and the chunk progress set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "patch/fetcher.h"
#include "patch/layout.h"
#include "patch/options.h"
#include "patch/progress_log.h"

namespace patch {

// One per Update call, made by the driver and shared by every step of the run until it ends.
// Not copyable or movable: the fetcher's byte hook points back at it.
//
// Threads: the fields set by the constructor never change afterwards. During a build pass the
// download workers change reused, done and the fetcher's counters only by atomic adds, and prog
// only through its own lock (progress_log.h). total is set by the driver before the first build pass and
// stays fixed while workers run. log is called from the driver's thread only.
struct updater {
  // Applies defaults to o, builds the fetcher from it and hooks the fetcher's byte counting to
  // kDownload progress reports.
  explicit updater(Options opts);
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  Options o;           // after defaults
  http::inflight downloads;  // chunk requests in flight, at most o.Downloads
  fetcher f;           // the run's download client
  Layout layout;  // root, root/game, root/state
  LogFunc log;    // o.Log

  std::atomic<int64_t> reused{0};  // chunk bytes copied from local sources in this run
  std::atomic<int64_t> done{0};    // chunk bytes finished in the current build pass
  // Bytes of staged files read back to hash them, by the build (chunks that were not held in
  // memory when their file's digest reached them) and by verification, over the whole run.
  std::atomic<int64_t> readBack{0};
  // rel -> whether the staged file has its SHA-256, for every file whose digest the last build
  // pass computed whole. Written by buildAll after its workers have ended, read by verifyAll.
  std::unordered_map<std::string, bool, textHash, std::equal_to<>> built;
  int64_t total = 0;  // the run's PlanTotalBytes
  // destRel of every file whose patch a build pass tried: a patch is fetched once per run. Driver
  // thread only.
  std::unordered_set<std::string> patchTried;

  progressSet prog;  // the done chunks of the build, and the progress log's file

  // Sends one progress report with the phase and the current counts, if a Progress callback is
  // set. Safe from any thread; takes no lock, so reports may overlap and arrive out of order.
  void report(Phase phase) const;
};

}  // namespace patch
