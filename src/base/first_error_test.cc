#include "base/first_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(FirstErrorTest, KeepsTheFirstAndEmptiesOnTake) {
  FirstError slot;
  EXPECT_FALSE(slot.Failed());
  EXPECT_FALSE(slot.Take().has_value());
  EXPECT_TRUE(slot.Set(Errorf("first")));
  EXPECT_TRUE(slot.Failed());
  EXPECT_FALSE(slot.Set(Errorf("second")));
  std::optional<Error> got = slot.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message, "first");
  EXPECT_FALSE(slot.Failed());
  EXPECT_FALSE(slot.Take().has_value());
  // Empty again: the next error is kept.
  EXPECT_TRUE(slot.Set(Errorf("third")));
  EXPECT_EQ(slot.Take()->message, "third");
}

// Of many threads setting at once, exactly one is told its error was kept, and that is the one
// Take gives.
TEST(FirstErrorTest, OneWinnerAmongThreads) {
  constexpr int kThreads = 8;
  FirstError slot;
  std::vector<char> kept(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { kept[t] = slot.Set(Errorf("thread {}", t)); });
    }
  }
  int winners = 0;
  int winner = -1;
  for (int t = 0; t < kThreads; ++t) {
    if (kept[t]) {
      ++winners;
      winner = t;
    }
  }
  ASSERT_EQ(winners, 1);
  std::optional<Error> got = slot.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message, "thread " + std::to_string(winner));
}

}  // namespace
}  // namespace base
