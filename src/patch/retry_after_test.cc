// The pause a Retry-After header asks of the fetcher.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "patch/fetcher.h"

namespace patch {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, Header) {
  struct retryCase {
    std::string value;
    std::chrono::nanoseconds want;
  };
  const retryCase cases[] = {
      {"1", 1s},
      {" 7", 7s},
      {"120", kMaxBackoff},
      {"0", 0s},
      {"-3", 0s},
      {"", 0s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 0s},
  };
  for (const retryCase& c : cases) EXPECT_EQ(retryAfter(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace patch
