#include "patch/updater.h"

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
      f(o.BaseURL, o.Client.get(), o.Retries, o.Backoff, o.Stall),
      layout(MakeLayout(o.Root)),
      log(o.Log) {
  // Every body read of the run, small objects included, becomes a kDownload report.
  f.onBytes = [this](int64_t) { report(Phase::kDownload); };
  f.lowSpeed = LowSpeed{o.LowSpeedLimit, o.LowSpeedTime};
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
