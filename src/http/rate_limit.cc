#include "http/rate_limit.h"

#include <algorithm>

namespace http {

// A tenth of a second of burst keeps the limit smooth for the eye and lets one body piece of a
// few KB through at once, even at low rates.
rateLimit::rateLimit(int64_t bytesPerSecond)
    : nsPerByte_(1e9 / static_cast<double>(std::max<int64_t>(bytesPerSecond, 1))),
      burst_(std::chrono::milliseconds(100)) {}

rateLimit::clock::duration rateLimit::book(clock::time_point now, int64_t n) {
  base::MutexLock lock(mu_);
  // An idle spell earns no credit beyond the burst.
  due_ = std::max(due_, now);
  due_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * nsPerByte_));
  return std::max(clock::duration::zero(), due_ - now - burst_);
}

base::Status rateLimit::take(const base::Context& ctx, int64_t n) {
  const clock::duration wait = book(clock::now(), n);
  if (wait <= clock::duration::zero()) return {};
  return ctx.Wait(wait);
}

}  // namespace http
