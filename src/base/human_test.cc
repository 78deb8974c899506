/*
 * Checks size text in both directions: what human prints at unit borders and exact halves, and
 * what parseSize accepts or refuses. Each test runs one table through one loop, so a new case is
 * one more row.
 */
#include "base/human.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace base {
namespace {

// Halves show the rounding: 4608 / 1024 is 4.5 and gives 4, while 5632 / 1024 is 5.5 and gives 6.
// One byte below 1 MB still takes the KB branch, so it prints as 1024 KB.
TEST(HumanTest, Table) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
      {3584, "4 KB"},
      {4607, "4 KB"},
      {4608, "4 KB"},
      {5632, "6 KB"},
      {(1 << 20) - 1, "1024 KB"},
      {1 << 20, "1.0 MB"},
      {(1 << 20) * 5 / 4, "1.2 MB"},  // 1.25 exactly: to even
      {(1 << 20) * 7 / 4, "1.8 MB"},  // 1.75 exactly: to even
      {(1 << 20) * 3, "3.0 MB"},
      {(int64_t{1} << 30) - 1, "1024.0 MB"},
      {int64_t{1} << 30, "1.00 GB"},
      {(int64_t{1} << 30) * 9 / 8, "1.12 GB"},   // 1.125 exactly: to even
      {(int64_t{1} << 30) * 11 / 8, "1.38 GB"},  // 1.375 exactly: to even
      {int64_t{5} << 40, "5120.00 GB"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// 4294967296G is 2^32 * 2^30, exactly the 2^62 limit; one more G is refused before the
// multiplication.
TEST(HumanTest, ParseSize) {
  struct Case {
    std::string_view text;
    int64_t want;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"800", 800},
      {"4096", 4096},
      {"64K", 64 << 10},
      {"1m", 1 << 20},
      {"1.5M", 3 << 19},
      {"1KB", 1024},
      {"800B", 800},
      {"500K", 500 << 10},
      {"500kb", 500 << 10},
      {"5M", 5 << 20},
      {"1.5m", 3 << 19},
      {".5K", 512},
      {"2G", int64_t{2} << 30},
      {"0.0001K", 0},  // below a byte
      {"4294967296G", int64_t{1} << 62},
      {"", -1},
      {"K", -1},
      {".", -1},
      {"-5M", -1},
      {"-1", -1},
      {"99999999999999G", -1},
      {"5 M", -1},
      {"5MM", -1},
      {"5T", -1},
      {"1e6", -1},
      {"5M/s", -1},
      {"4294967297G", -1},
      {"99999999999999999999999", -1},
  };
  for (const Case& c : cases) {
    auto got = parseSize(c.text);
    if (c.want < 0) {
      // A fatal check, because error() may be called only on a failed result.
      ASSERT_FALSE(got) << c.text;
      // Plain quotes match Q's output here because no refused row holds a character that Quote
      // escapes.
      EXPECT_EQ(got.error().message,
                fmt::format("\"{}\" is not a size (a number with an optional unit K, M or G, like "
                            "500K or 5M)",
                            c.text));
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
