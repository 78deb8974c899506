// A download rate limit shared by every transfer of a run.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace http {

// Spaces out received bytes so that, taken together, they arrive at no more than rate bytes per
// second, with bursts of up to one burst's worth after an idle spell. A transfer that waits in
// its body callback stops reading, so the sender slows down with it. take may be called from
// many threads at once.
class rateLimit {
 public:
  using clock = std::chrono::steady_clock;

  explicit rateLimit(int64_t bytesPerSecond);
  rateLimit(const rateLimit&) = delete;
  rateLimit& operator=(const rateLimit&) = delete;

  // Accounts for n bytes just received and waits until the rate allows them, or until ctx is
  // cancelled (then kErrCancelled).
  [[nodiscard]] base::Status take(const base::Context& ctx, int64_t n);

  // How long take would wait for n bytes received at now, and books them. Exposed for tests.
  [[nodiscard]] clock::duration book(clock::time_point now, int64_t n);

 private:
  const double nsPerByte_;
  const clock::duration burst_;  // how far ahead of the rate the bytes may run
  base::Mutex mu_;
  clock::time_point due_ GUARDED_BY(mu_){};  // when the bytes booked so far are due at the rate
};

}  // namespace http
