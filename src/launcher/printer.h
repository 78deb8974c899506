// The progress line of an update: one console line rewritten in place, at most about four times
// a second, and wiped when the update is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "base/human.h"
#include "base/mutex.h"
#include "patch/progress.h"

namespace launcher {

inline constexpr std::chrono::milliseconds kProgressInterval{250};
inline constexpr int kProgressWidth = 79;

// Serves one update. show may be called from many threads at once (the engine's flow and its
// download workers); a lock inside serialises the throttle test, the fields and the write, so
// lines neither race nor interleave. end is called once, after the update has returned.
class printer {
 public:
  using monoClock = std::chrono::steady_clock;

  // json: each line is a progress event (events.h) ended by a line feed, and end writes nothing.
  printer(std::FILE* out, std::function<monoClock::time_point()> now, bool json = false);
  printer(const printer&) = delete;
  printer& operator=(const printer&) = delete;

  // Writes the progress line for p unless one was written less than 250 ms ago and p.Done
  // differs from p.Total.
  void show(const patch::Progress& p);
  // Wipes the progress line, if one was written.
  void end();

 private:
  std::FILE* out_;
  std::function<monoClock::time_point()> now_;
  const bool json_;
  base::Mutex mu_;  // also serialises the writes to out_
  monoClock::time_point last_ GUARDED_BY(mu_){};
  bool line_ GUARDED_BY(mu_) = false;
};

// A printer writing to out, on the monotonic clock.
printer newPrinter(std::FILE* out, bool json = false);

// Byte counts for people (base/human.h), shared with the publisher.
using base::human;

// The text of one progress report, before padding.
std::string progressText(const patch::Progress& p);

}  // namespace launcher
