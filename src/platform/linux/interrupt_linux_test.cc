#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<int> gTestHandlerCalls{0};
void testHandler(int) { gTestHandlerCalls.fetch_add(1); }

// Installs a counting handler for the test's duration, so a signal that slips past the watch
// shows up as a count instead of ending the test binary.
struct CountingHandlers {
  struct sigaction old[2]{};
  CountingHandlers() {
    struct sigaction sa {};
    sa.sa_handler = testHandler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old[0]);
    ::sigaction(SIGQUIT, &sa, &old[1]);
    gTestHandlerCalls = 0;
  }
  ~CountingHandlers() {
    ::sigaction(SIGINT, &old[0], nullptr);
    ::sigaction(SIGQUIT, &old[1], nullptr);
  }
};

constexpr auto kBound = std::chrono::seconds(30);

TEST(InterruptTest, FirstInterruptCancelsLaterOnesDoNothing) {
  for (const int sig : {SIGINT, SIGQUIT}) {
    CountingHandlers handlers;
    base::Context ctx;
    {
      auto watch = WatchInterrupts(ctx);
      ASSERT_TRUE(watch) << watch.error().message;
      EXPECT_TRUE(watch->Armed());
      EXPECT_FALSE(ctx.Cancelled());
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_FALSE(ctx.Wait(kBound)) << "not cancelled by signal " << sig;
      ASSERT_EQ(::raise(SIGINT), 0);
      ASSERT_EQ(::raise(SIGQUIT), 0);
      EXPECT_EQ(gTestHandlerCalls.load(), 0);
    }
    // Disarmed: the earlier handling is back.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(gTestHandlerCalls.load(), 1);
  }
}

TEST(InterruptTest, OneWatchAtATimeAndStaleBytesAreDropped) {
  CountingHandlers handlers;
  base::Context first;
  {
    auto watch = WatchInterrupts(first);
    ASSERT_TRUE(watch);
    base::Context second;
    auto again = WatchInterrupts(second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "console interrupts are already watched");
    // A moved watch stays armed exactly once.
    InterruptWatch moved = std::move(*watch);
    EXPECT_TRUE(moved.Armed());
    EXPECT_FALSE(watch->Armed());
  }
  // A new watch after the old one: not cancelled by anything that happened before it.
  base::Context next;
  auto watch = WatchInterrupts(next);
  ASSERT_TRUE(watch);
  EXPECT_FALSE(next.Cancelled());
  EXPECT_FALSE(first.Cancelled());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_FALSE(next.Wait(kBound));
  EXPECT_FALSE(first.Cancelled());
}

}  // namespace
}  // namespace platform
