/*
 * Checks over a grid of thread and item counts that ParallelFor calls each index once and uses no
 * more threads than asked for.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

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
      // The caller's thread counts too: with 7 threads and n = 5, four helpers join it.
      EXPECT_LE(seen.size(), static_cast<size_t>(threads));
    }
  }
}

}  // namespace
}  // namespace base
