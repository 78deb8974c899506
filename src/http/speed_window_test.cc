#include "http/speed_window.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(SpeedWindowTest, ATrickleFailsASteadySlowTransferPasses) {
  const speedWindow::clock::time_point t0{};
  struct arrival {
    std::chrono::milliseconds at;
    int64_t bytes;
  };
  struct speedCase {
    const char* name;
    LowSpeed limit;
    std::vector<arrival> arrivals;
    std::chrono::milliseconds asked;
    bool tooSlow;
  };
  const speedCase cases[] = {
      // 1000 bytes/s over 1 s: 1000 bytes in the last second pass, 999 do not.
      {"steady", {1000, 1s}, {{200ms, 400}, {700ms, 400}, {1000ms, 400}}, 1000ms, false},
      {"just short", {1000, 1s}, {{500ms, 999}}, 1000ms, true},
      {"exactly the limit", {1000, 1s}, {{500ms, 1000}}, 1000ms, false},
      // Not a whole window yet: never too slow, even with nothing received.
      {"too early", {1000, 1s}, {}, 999ms, false},
      {"nothing", {1000, 1s}, {}, 1000ms, true},
      // What arrived before the last window does not count.
      {"burst then trickle", {1000, 1s}, {{100ms, 5000}, {1500ms, 10}}, 2000ms, true},
      {"trickle then burst", {1000, 1s}, {{100ms, 10}, {1900ms, 5000}}, 2000ms, false},
      // No limit: never too slow.
      {"no limit", {0, 1s}, {}, 10000ms, false},
  };
  for (const speedCase& c : cases) {
    speedWindow w(c.limit);
    w.start(t0);
    for (const arrival& a : c.arrivals) w.add(t0 + a.at, a.bytes);
    EXPECT_EQ(w.tooSlow(t0 + c.asked), c.tooSlow) << c.name;
  }
}

TEST(SpeedWindowTest, NeverTooSlowBeforeStartAndStartForgetsTheWait) {
  speedWindow w(LowSpeed{1000, 1s});
  const speedWindow::clock::time_point t0{};
  EXPECT_FALSE(w.tooSlow(t0 + 10s));
  w.start(t0);
  EXPECT_TRUE(w.tooSlow(t0 + 2s));
  // A new start (a request sent again) begins a new window.
  w.start(t0 + 2s);
  EXPECT_FALSE(w.tooSlow(t0 + 2500ms));
  w.add(t0 + 2800ms, 1000);
  EXPECT_FALSE(w.tooSlow(t0 + 3s));
  EXPECT_TRUE(w.tooSlow(t0 + 3900ms));
}

}  // namespace
}  // namespace http
