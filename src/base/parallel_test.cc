/*
 * Checks under real threads that ParallelFor calls each index exactly once and that Semaphore
 * never admits more holders than its count, using ParallelFor to supply the contending threads.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace base {
namespace {

TEST(ParallelForTest, EveryIndexOnceWhateverTheThreadCount) {
  for (int threads : {1, 2, 7}) {
    for (size_t n : {0u, 1u, 5u, 100u}) {
      std::vector<std::atomic<int>> calls(n);
      std::mutex mu;
      std::set<std::thread::id> seen;
      ParallelFor(n, threads, [&](size_t i) {
        calls[i].fetch_add(1);
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << n << " " << i;
      // An upper bound only, since a quick thread may take several indexes before another starts.
      EXPECT_LE(seen.size(), static_cast<size_t>(threads));
    }
  }
}

TEST(SemaphoreTest, NoMoreHoldersThanItsCountAndEveryWaiterGetsThrough) {
  constexpr int kCount = 3, kThreads = 8, kTurns = 200;
  Semaphore places(kCount);
  std::atomic<int> holders{0}, most{0}, turns{0};
  ParallelFor(kThreads, kThreads, [&](size_t) {
    for (int t = 0; t < kTurns; ++t) {
      places.acquire();
      const int now = holders.fetch_add(1) + 1;
      // Raises most to now; a failed exchange reloads m, so the loop ends once another thread has
      // recorded as much.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::yield();
      // Must precede release, or the next holder could be counted alongside this one and push most
      // above kCount.
      holders.fetch_sub(1);
      turns.fetch_add(1);
      places.release();
    }
  });
  EXPECT_EQ(turns.load(), kThreads * kTurns);
  EXPECT_LE(most.load(), kCount);
}

}  // namespace
}  // namespace base
