// How many chunk requests an update run keeps in flight at once.
//
// At internet latency each request waits a round trip before its first byte, so a fast line is
// only filled by many requests at once; a server that cannot take that many says so by resetting
// connections or answering 429 or 503. inflight keeps a window of requests that grows by one
// after each window's worth of successes, up to a ceiling, and halves when the server is
// overloaded (at most once per window, so one burst of refusals is one cut, not one per refused
// request); growing back to the window that overloaded the server takes eight times as many
// successes. A Retry-After holds every new request back until it has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace http {

// The most chunk requests in flight at once, and the window a run starts with.
inline constexpr int kMaxInFlight = 32;

// Shared by every download task of a run; all operations are thread-safe.
class inflight {
 public:
  // One request's place in the window, held while the request is in flight. Released on
  // destruction; movable, not copyable.
  class slot {
   public:
    slot() = default;
    ~slot() { release(); }
    slot(slot&& o) noexcept : owner_(o.owner_), gen_(o.gen_) { o.owner_ = nullptr; }
    slot& operator=(slot&& o) noexcept;
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;

    // The request succeeded: the window may grow.
    void succeeded();
    // The server is overloaded (a reset connection, 429 or 503): the window halves unless it
    // was already cut since this request started, and no new request starts for retryAfter.
    void overloaded(std::chrono::nanoseconds retryAfter = {});

   private:
    friend class inflight;
    slot(inflight* owner, uint64_t gen) : owner_(owner), gen_(gen) {}
    void release();

    inflight* owner_ = nullptr;
    uint64_t gen_ = 0;  // the window's generation when the request started
  };

  // ceiling at least 1; the window starts at start (clamped to 1..ceiling).
  explicit inflight(int ceiling = kMaxInFlight, int start = kMaxInFlight);
  inflight(const inflight&) = delete;
  inflight& operator=(const inflight&) = delete;

  // Waits until a request may start: fewer than window() in flight and no Retry-After pending.
  // kErrCancelled when ctx is cancelled first.
  [[nodiscard]] base::Result<slot> acquire(const base::Context& ctx);

  [[nodiscard]] int window() const;
  [[nodiscard]] int active() const;
  [[nodiscard]] int ceiling() const { return ceiling_; }

 private:
  using Clock = std::chrono::steady_clock;

  const int ceiling_;
  mutable base::Mutex mu_;  // no other lock is taken while held
  std::condition_variable_any cv_;
  int window_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = 0;
  int successes_ GUARDED_BY(mu_) = 0;  // since the window last changed
  int overloadAt_ GUARDED_BY(mu_) = std::numeric_limits<int>::max();  // the window at the last cut
  uint64_t gen_ GUARDED_BY(mu_) = 0;                                  // counts the cuts
  Clock::time_point pause_ GUARDED_BY(mu_);  // no request starts before this
};

}  // namespace http
