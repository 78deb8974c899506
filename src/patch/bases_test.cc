/*
 * Checks the failure marks of storeBases, first step by step on one thread, then with eight
 * threads competing. Both tests rest on the same rule: marks move current() on to the next
 * unmarked base, but the last unmarked base refuses its mark.
 */
#include "patch/bases.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace patch {
namespace {

TEST(StoreBases, MarksMoveRequestsOnAndTheLastBaseStays) {
  struct step {
    size_t fail;      // the base marked
    bool marked;      // what fail gives
    size_t current;   // the base requests go to afterwards
    size_t lastBase;  // the base last() is true for; 9: none
  };
  struct scenario {
    std::string name;
    size_t bases;
    std::vector<step> steps;
  };
  // In "in order", marking base 0 leaves two unmarked, so last() holds for none (9). Marking base
  // 1 leaves base 2 alone, and its own failure is then refused.
  const scenario scenarios[] = {
      {"a single base is never marked", 1, {{0, false, 0, 0}, {0, false, 0, 0}}},
      {"in order", 3, {{0, true, 1, 9}, {1, true, 2, 2}, {2, false, 2, 2}}},
      {"a later base first", 3, {{2, true, 0, 9}, {0, true, 1, 1}, {1, false, 1, 1}}},
      {"marking twice", 2, {{0, true, 1, 1}, {0, true, 1, 1}, {1, false, 1, 1}}},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> addresses;
    for (size_t i = 0; i < s.bases; ++i) addresses.push_back("https://m" + std::to_string(i));
    storeBases b(addresses);
    EXPECT_EQ(b.current(), 0U);
    std::vector<std::string> wantMarked;
    for (const step& st : s.steps) {
      const base::Error why{"down " + std::to_string(st.fail)};
      // Read before fail() changes it: marking a base twice gives true both times but must be
      // reported once.
      const bool wasMarked = b.failed(st.fail);
      EXPECT_EQ(b.fail(st.fail, why), st.marked) << st.fail;
      if (st.marked && !wasMarked) wantMarked.push_back(addresses[st.fail] + " " + why.message);
      EXPECT_EQ(b.current(), st.current);
      for (size_t i = 0; i < s.bases; ++i) EXPECT_EQ(b.last(i), i == st.lastBase) << i;
    }
    std::vector<std::string> marked;
    for (const failedBase& f : b.takeFailures()) marked.push_back(f.address + " " + f.why.message);
    EXPECT_EQ(marked, wantMarked);
    EXPECT_TRUE(b.takeFailures().empty());
  }
}

// Download tasks fail bases at the same moment; exactly one base must stay in use, and every
// other base is reported once.
TEST(StoreBases, ConcurrentFailuresLeaveExactlyOneBase) {
  constexpr size_t kBases = 8;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < kBases; ++i) addresses.push_back("https://m" + std::to_string(i));
  storeBases b(addresses);
  {
    // A jthread joins when destroyed, so leaving this block ends all tasks before the marks are
    // counted.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&b] {
        for (int i = 0; i < 100; ++i) {
          const size_t at = b.current();
          if (!b.fail(at, base::Error{"down"})) {
            // Safe to check without a common lock: once a base is the last one, no thread can mark
            // it or unmark another.
            EXPECT_TRUE(b.last(at));
          }
        }
      });
    }
  }
  size_t left = 0;
  for (size_t i = 0; i < kBases; ++i) left += b.failed(i) ? 0 : 1;
  EXPECT_EQ(left, 1U);
  EXPECT_TRUE(b.last(b.current()));
  // Of eight bases seven are reported, with no repeats from tasks that failed the same base
  // together.
  EXPECT_EQ(b.takeFailures().size(), kBases - 1);
}

}  // namespace
}  // namespace patch
