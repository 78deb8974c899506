#include "http/inflight.h"

#include <algorithm>

namespace http {
namespace {

// How many windows' worth of successes a probe beyond the last overloaded window waits for.
constexpr int kProbeEvery = 8;

}  // namespace

inflight::inflight(int ceiling, int start)
    : ceiling_(std::max(1, ceiling)), window_(std::clamp(start, 1, ceiling_)) {}

base::Result<inflight::slot> inflight::acquire(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= pause_ && active_ < window_) break;
    const std::stop_token stop = ctx.Token();
    if (now < pause_) {
      // A copy: the wait reads its deadline while the lock is released.
      const Clock::time_point until = pause_;
      cv_.wait_until(lock, stop, until, [] { return false; });
    } else {
      cv_.wait(lock, stop, [&] {
        mu_.AssertHeld();  // the wait calls this with the lock taken again
        return active_ < window_ || Clock::now() < pause_;
      });
    }
    if (stop.stop_requested()) return std::unexpected(base::kErrCancelled);
  }
  ++active_;
  return slot(this, gen_);
}

int inflight::window() const {
  base::MutexLock lock(mu_);
  return window_;
}

int inflight::active() const {
  base::MutexLock lock(mu_);
  return active_;
}

inflight::slot& inflight::slot::operator=(slot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    gen_ = o.gen_;
    o.owner_ = nullptr;
  }
  return *this;
}

void inflight::slot::release() {
  if (owner_ == nullptr) return;
  {
    base::MutexLock lock(owner_->mu_);
    --owner_->active_;
  }
  owner_->cv_.notify_all();
  owner_ = nullptr;
}

void inflight::slot::succeeded() {
  if (owner_ == nullptr) return;
  inflight& o = *owner_;
  base::MutexLock lock(o.mu_);
  // One more request per window's worth of successes: a slow climb back after a cut. Back at
  // the window that overloaded the server, it only probes once in a while: a server with a fixed
  // limit on requests per client would otherwise refuse one every few requests.
  const bool probe = o.window_ + 1 == o.overloadAt_;
  if (o.window_ < o.ceiling_ && ++o.successes_ >= (probe ? kProbeEvery * o.window_ : o.window_)) {
    ++o.window_;
    o.successes_ = 0;
    o.cv_.notify_all();
  }
}

void inflight::slot::overloaded(std::chrono::nanoseconds retryAfter) {
  if (owner_ == nullptr) return;
  inflight& o = *owner_;
  base::MutexLock lock(o.mu_);
  if (retryAfter.count() > 0) {
    o.pause_ = std::max(o.pause_, Clock::now() + retryAfter);
  }
  // The requests that were already in flight at the last cut report the same overload again.
  if (gen_ != o.gen_) return;
  o.overloadAt_ = o.window_;
  o.window_ = std::max(1, o.window_ / 2);
  o.successes_ = 0;
  ++o.gen_;
}

}  // namespace http
