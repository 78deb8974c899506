/*
 * Fills settings that are empty, null or below one from fixed defaults, the processor's thread
 * count or a new client, and keeps values the caller set.
 */
#include "patch/options.h"

#include <algorithm>

#include "base/parallel.h"

namespace patch {

void Options::defaults() {
  if (Channel.empty()) Channel = kDefaultChannel;
  if (Workers < 1) {
    // Only the default is clamped: 2 threads give 4 workers and 64 give 16, while a caller's own
    // 40 stays 40.
    Workers = std::clamp(base::HardwareThreads(), kMinDefaultWorkers, kMaxDefaultWorkers);
  }
  if (Downloads < 1) Downloads = http::kMaxInFlight;
  if (Retries < 1) Retries = kDefaultRetries;
  if (Backoff.count() < 1) Backoff = kDefaultBackoff;
  if (Stall.count() < 1) Stall = kDefaultStall;
  if (LowSpeedLimit < 1) LowSpeedLimit = kDefaultLowSpeedLimit;
  if (LowSpeedTime.count() < 1) LowSpeedTime = kDefaultLowSpeedTime;
  if (CheckDeadline.count() < 1) CheckDeadline = kDefaultCheckDeadline;
  if (!Client) {
    Client = http::NewHttpClient();
  }
  // Calling an empty std::function throws, so a sink that does nothing takes its place.
  if (!Log) Log = [](std::string_view) {};
}

}  // namespace patch
