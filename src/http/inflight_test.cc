#include "http/inflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// Holds n places at once, or fails the test.
std::vector<inflight::slot> take(inflight& w, int n) {
  std::vector<inflight::slot> out;
  for (int i = 0; i < n; ++i) {
    auto s = w.acquire(base::Context());
    EXPECT_TRUE(s);
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// Expects acquire to wait until its context is cancelled after wait.
void expectNoPlaceWithin(inflight& w, std::chrono::milliseconds wait) {
  base::Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(wait);
    ctx.Cancel();
  });
  auto s = w.acquire(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::kErrCancelled));
}

TEST(Inflight, WindowHalvesOncePerBurstAndClimbsBackOneAtATime) {
  inflight w(8, 8);
  EXPECT_EQ(w.window(), 8);
  {
    // Every request of a full window is refused: one cut, not eight.
    std::vector<inflight::slot> all = take(w, 8);
    EXPECT_EQ(w.active(), 8);
    for (inflight::slot& s : all) s.overloaded();
    EXPECT_EQ(w.window(), 4);
  }
  EXPECT_EQ(w.active(), 0);
  {
    // A request that started after the cut cuts again.
    std::vector<inflight::slot> two = take(w, 2);
    two[0].overloaded();
    two[1].overloaded();
    EXPECT_EQ(w.window(), 2);
  }
  for (int i = 0; i < 5; ++i) {
    auto s = take(w, 1);
    s[0].overloaded();
  }
  EXPECT_EQ(w.window(), 1) << "never below one request";

  // Growth: one more after each window's worth of successes, up to the ceiling.
  const int wantAfter[] = {2, 2, 3, 3, 3, 4};
  for (int want : wantAfter) {
    take(w, 1)[0].succeeded();
    EXPECT_EQ(w.window(), want);
  }
  for (int i = 0; i < 100; ++i) take(w, 1)[0].succeeded();
  EXPECT_EQ(w.window(), 8) << "the ceiling holds";

  // Back towards the window that was refused, growth slows down eightfold.
  inflight probing(8, 4);
  for (inflight::slot& s : take(probing, 4)) s.overloaded();
  ASSERT_EQ(probing.window(), 2);
  take(probing, 1)[0].succeeded();
  take(probing, 1)[0].succeeded();
  EXPECT_EQ(probing.window(), 3);
  for (int i = 0; i < 23; ++i) take(probing, 1)[0].succeeded();
  EXPECT_EQ(probing.window(), 3);
  take(probing, 1)[0].succeeded();
  EXPECT_EQ(probing.window(), 4) << "after 8 x 3 successes";
  for (int i = 0; i < 4; ++i) take(probing, 1)[0].succeeded();
  EXPECT_EQ(probing.window(), 5) << "past it, the usual pace";

  inflight clamped(3, 50);
  EXPECT_EQ(clamped.window(), 3);
  EXPECT_EQ(inflight(0, 0).window(), 1);
}

TEST(Inflight, AFullWindowMakesTheNextRequestWaitForAPlace) {
  inflight w(2, 2);
  std::optional<std::vector<inflight::slot>> held = take(w, 2);
  std::atomic<bool> got{false};
  std::optional<inflight::slot> third;
  std::jthread waiter([&] {
    auto s = w.acquire(base::Context());
    EXPECT_TRUE(s);
    if (s) third = std::move(*s);
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got) << "a third request started while two were in flight";
  held->pop_back();  // one request ends
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(w.active(), 2);

  // A waiting request ends with the cancellation of its context.
  expectNoPlaceWithin(w, 20ms);
}

TEST(Inflight, RetryAfterHoldsEveryNewRequestBack) {
  inflight w(4, 4);
  take(w, 1)[0].overloaded(10s);
  EXPECT_EQ(w.active(), 0);
  // The window has room, yet nothing starts before the pause has passed.
  expectNoPlaceWithin(w, 50ms);

  inflight shortPause(4, 4);
  const auto start = std::chrono::steady_clock::now();
  take(shortPause, 1)[0].overloaded(100ms);
  EXPECT_TRUE(shortPause.acquire(base::Context()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace http
