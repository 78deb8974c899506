// The timers that end a request: a stall watchdog re-armed by every piece of body, and a fixed
// moment for a whole download. One background thread per fetcher serves all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace patch {

// The stall timers of one fetcher. One background thread cancels the context of every timer
// whose moment has passed. Re-arming is a single atomic store from the reading thread; the
// background thread notices a moved moment when it wakes for the old one, so a steady transfer
// costs it at most one wake-up per stall period. start and stop are safe from any thread.
class stallTimers {
 public:
  struct timer {
    std::atomic<int64_t> due;  // steady clock, ns since its epoch
    base::Context ctx;         // cancelled when due passes
  };

  stallTimers() : thread_([this](std::stop_token stop) { run(stop); }) {}
  stallTimers(const stallTimers&) = delete;
  stallTimers& operator=(const stallTimers&) = delete;

  // Watches t until stop(t).
  void start(timer* t) EXCLUDES(mu_);
  // After stop returns, the timer is no longer touched (its context may still be cancelled by an
  // expiry that raced with stop, which is harmless: the request is over).
  void stop(timer* t) EXCLUDES(mu_);

 private:
  void run(std::stop_token stop) EXCLUDES(mu_);

  // Innermost: a context is cancelled only after it is let go, since cancelling runs the
  // request's stop callbacks.
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::list<timer*> armed_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: starts after the fields above exist, stops before they go
};

// The steady clock now, in ns since its epoch, as timers count.
int64_t nowNs();

// The stall timer of one get: armed on construction, stopped on destruction. One thread.
class stallGuard {
 public:
  stallGuard(stallTimers& timers, const base::Context& ctx, std::chrono::nanoseconds stall);
  ~stallGuard() { timers_.stop(&timer_); }
  stallGuard(const stallGuard&) = delete;
  stallGuard& operator=(const stallGuard&) = delete;

  // Moves the moment to a full stall period from now.
  void rearm() { timer_.due.store(nowNs() + stall_, std::memory_order_relaxed); }

 private:
  stallTimers& timers_;
  int64_t stall_;
  stallTimers::timer timer_;
};

// A timer that cancels ctx at a fixed moment: armed on construction, stopped on destruction.
class deadlineGuard {
 public:
  deadlineGuard(stallTimers& timers, const base::Context& ctx,
                std::chrono::steady_clock::time_point at);
  ~deadlineGuard() { timers_.stop(&timer_); }
  deadlineGuard(const deadlineGuard&) = delete;
  deadlineGuard& operator=(const deadlineGuard&) = delete;

 private:
  stallTimers& timers_;
  stallTimers::timer timer_;
};

}  // namespace patch
