// Running independent pieces of work on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// The number of threads worth using for work bound by the processor.
inline int HardwareThreads() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Calls fn(i) for every i in [0, n) on up to threads threads (the caller's among them) and returns
// when all calls have ended. Indexes are handed out in increasing order, one at a time, so long
// and short items balance. fn must be safe to call concurrently for different indexes.
template <typename Fn>
void ParallelFor(size_t n, int threads, Fn&& fn) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  const size_t extra = std::min<size_t>(n, static_cast<size_t>(std::max(threads, 1))) - (n > 0);
  std::vector<std::jthread> helpers;
  helpers.reserve(extra);
  for (size_t t = 0; t < extra; ++t) helpers.emplace_back(work);
  work();
}

// A counting semaphore whose acquire takes no system call while the count is above zero (the
// Windows build's std::counting_semaphore is the system's, which does). Not std::latch nor
// std::atomic::wait either: without futexes, libstdc++ 12 can lose their wake-ups.
class Semaphore {
 public:
  explicit Semaphore(int count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  // Takes a place when one is free at once.
  [[nodiscard]] bool try_acquire() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    --count_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

}  // namespace base
