#include "http/rate_limit.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::chrono_literals;
using clock = rateLimit::clock;

TEST(RateLimitTest, PacesBytesAfterABurst) {
  // 1000 bytes per second: a byte is due every millisecond, and 100 ms of bytes may run ahead.
  rateLimit r(1000);
  const clock::time_point t0 = clock::now();
  struct Step {
    clock::duration at;  // since t0
    int64_t n;
    clock::duration wait;
  };
  const Step steps[] = {
      {0ms, 100, 0ms},                     // the burst
      {0ms, 50, 50ms},                     // beyond it: waits for the rate
      {0ms, 50, 100ms},                    // and longer for each further byte
      {150ms, 50, 0ms},                    // time passed pays off part of the debt
      {150ms, 50, 50ms},  {2s, 100, 0ms},  // an idle spell earns the burst back
      {2s, 100, 100ms},                    // but no more than the burst
      {2s, 1000, 1100ms},                  // a large piece waits for all of its bytes
  };
  for (const Step& s : steps) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.book(t0 + s.at, s.n)), s.wait)
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
  }
}

TEST(RateLimitTest, WaitEndsWhenCancelled) {
  rateLimit r(1);
  base::Context ctx;
  ctx.Cancel();
  auto got = r.take(ctx, 1000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCancelled));
}

}  // namespace
}  // namespace http
