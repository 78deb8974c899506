/*
 * Checks name folding, including length mismatches in both directions and non-ASCII letters that
 * fold to ASCII.
 */
#include "base/json_field.h"

#include <gtest/gtest.h>

namespace base::json::detail {
namespace {

TEST(JsonEqualFoldNameTest, Table) {
  EXPECT_TRUE(EqualFoldName("SHA256", "sha256"));
  EXPECT_TRUE(EqualFoldName("hadold", "hadOld"));
  EXPECT_FALSE(EqualFoldName("sha25", "sha256"));
  EXPECT_FALSE(EqualFoldName("sha2566", "sha256"));
  EXPECT_FALSE(EqualFoldName("had_old", "hadOld"));
  EXPECT_TRUE(EqualFoldName("\xC5\xBFize", "size"));
  EXPECT_FALSE(EqualFoldName("\xC5\xBF", "k"));
  // The first two of the Kelvin sign's three bytes must not match.
  EXPECT_FALSE(EqualFoldName("\xE2\x84", "k"));
}

}  // namespace
}  // namespace base::json::detail
