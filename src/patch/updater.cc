#include "patch/updater.h"

#include <algorithm>
#include <utility>

namespace patch {
namespace {

Options withDefaults(Options o) {
  o.defaults();
  return o;
}

}  // namespace

updater::updater(Options opts)
    : o(withDefaults(std::move(opts))),
      downloads(o.Downloads, o.Downloads),
      f(o.BaseURL, o.Client.get(), o.Retries, o.Backoff, o.Stall, o.Mirrors),
      layout(MakeLayout(o.Root)),
      log(o.Log) {
  // Every body read of the run, small objects included, becomes a kDownload report.
  f.onBytes = [this](int64_t) { report(Phase::kDownload); };
  f.lowSpeed = http::LowSpeed{o.LowSpeedLimit, o.LowSpeedTime};
  if (o.MaxRate > 0) {
    f.rate = std::make_unique<http::rateLimit>(o.MaxRate);
    // A limited transfer gets its share of the rate: the low-speed limit must stay below the
    // share of many transfers at once, or pacing would look like a trickling server.
    f.lowSpeed.bytesPerSecond =
        std::min(f.lowSpeed.bytesPerSecond, std::max<int64_t>(o.MaxRate / 64, 1));
  }
  f.limiter = &downloads;
}

void updater::report(Phase phase) const {
  if (!o.Progress) return;
  o.Progress(patch::Progress{
      .Phase = phase,
      .Done = done.load(),
      .Total = total,
      .Downloaded = f.bytes.load(),
  });
}

}  // namespace patch
