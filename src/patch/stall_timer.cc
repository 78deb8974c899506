/*
 * Runs a loop that sleeps until the earliest due moment among the armed timers and cancels the
 * contexts of those that have passed. The guards fill in their timer before start lists it and
 * wakes the loop, which may read it at once. The list and changed_ are shared under mu_, while due
 * is atomic because rearm moves it without the lock.
 */
#include "patch/stall_timer.h"

#include <algorithm>
#include <vector>

namespace patch {

using base::Context;
using Clock = std::chrono::steady_clock;

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

void stallTimers::start(timer* t) {
  base::MutexLock lock(mu_);
  armed_.push_back(t);
  changed_ = true;
  cv_.notify_one();
}

void stallTimers::stop(timer* t) {
  base::MutexLock lock(mu_);
  armed_.remove(t);
}

void stallTimers::run(std::stop_token stop) {
  base::MutexLock lock(mu_);
  const auto changed = [this]() REQUIRES(mu_) { return changed_; };
  while (!stop.stop_requested()) {
    const int64_t now = nowNs();
    int64_t next = INT64_MAX;
    std::vector<Context> expired;
    for (auto it = armed_.begin(); it != armed_.end();) {
      const int64_t due = (*it)->due.load(std::memory_order_relaxed);
      if (due <= now) {
        // The copy outlives the timer, which its guard may stop and destroy once the lock is let
        // go.
        expired.push_back((*it)->ctx);
        it = armed_.erase(it);
      } else {
        next = std::min(next, due);
        ++it;
      }
    }
    if (!expired.empty()) {
      // Cancelling runs the request's stop callbacks; none of them may wait for this lock.
      lock.unlock();
      for (const Context& ctx : expired) ctx.Cancel();
      lock.lock();
      continue;
    }
    // Cleared under the same hold of the lock as the scan: a timer added later sets it again and
    // ends the wait, even if it is due before next.
    changed_ = false;
    if (next == INT64_MAX) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, Clock::time_point(Clock::duration(next)), changed);
    }
  }
}

stallGuard::stallGuard(stallTimers& timers, const Context& ctx, std::chrono::nanoseconds stall)
    : timers_(timers), stall_(stall.count()) {
  timer_.due.store(nowNs() + stall_, std::memory_order_relaxed);
  timer_.ctx = ctx;
  timers_.start(&timer_);
}

deadlineGuard::deadlineGuard(stallTimers& timers, const Context& ctx, Clock::time_point at)
    : timers_(timers) {
  timer_.due.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  timer_.ctx = ctx;
  timers_.start(&timer_);
}

}  // namespace patch
