#include "launcher/printer.h"

#include <fmt/format.h>

#include <cstdio>

#include "launcher/events.h"

namespace launcher {
namespace {

// Done * 100 / Total, truncated, without overflow for any 64-bit counts. With done = q * total + r
// and r < total, that is q * 100 + r * 100 / total; the last part adds r a hundred times to a
// remainder kept below total, which never overflows 64 bits.
int64_t percent(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  const uint64_t t = static_cast<uint64_t>(total);
  const uint64_t mag = done < 0 ? 0 - static_cast<uint64_t>(done) : static_cast<uint64_t>(done);
  const uint64_t r = mag % t;
  uint64_t m = mag / t * 100;
  uint64_t rem = 0;
  for (int i = 0; i < 100; ++i) {
    rem += r;
    if (rem >= t) {
      rem -= t;
      ++m;
    }
  }
  return static_cast<int64_t>(done < 0 ? 0 - m : m);
}

}  // namespace

printer::printer(std::FILE* out, std::function<monoClock::time_point()> now, bool json)
    : out_(out), now_(std::move(now)), json_(json) {}

printer newPrinter(std::FILE* out, bool json) {
  return printer(out, printer::monoClock::now, json);
}

std::string progressText(const patch::Progress& p) {
  switch (p.Phase) {
    case patch::Phase::kCheck:
      return "Checking for updates...";
    case patch::Phase::kVerify:
      return "Checking the new files...";
    case patch::Phase::kInstall:
      return "Installing...";
    case patch::Phase::kDownload:
      break;
  }
  return fmt::format("Updating  {:3}%   {} of {}   ({} downloaded)", percent(p.Done, p.Total),
                     human(p.Done), human(p.Total), human(p.Downloaded));
}

void printer::show(const patch::Progress& p) {
  base::MutexLock lock(mu_);
  const auto now = now_();
  // The first report always shows: before it there is no line to be too recent.
  if (line_ && now - last_ < kProgressInterval && p.Done != p.Total) return;
  last_ = now;
  if (json_) {
    std::fputs(progressLine(p).c_str(), out_);
  } else {
    fmt::print(out_, "\r{:<{}}", progressText(p), kProgressWidth);
  }
  std::fflush(out_);
  line_ = true;
}

void printer::end() {
  base::MutexLock lock(mu_);
  if (!line_ || json_) return;
  fmt::print(out_, "\r{:{}}\r", "", kProgressWidth);
  std::fflush(out_);
}

}  // namespace launcher
