#include "base/key_id.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace base {
namespace {

// The public key of RFC 8032's second test vector, whose SHA-256 begins with these digits.
TEST(KeyIdTest, FirstSixteenDigitsOfTheKeysSha256) {
  const std::string pub =
      HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c").value();
  EXPECT_EQ(KeyId(pub), "39f713d0a644253f");
  EXPECT_NE(KeyId(pub), KeyId(pub.substr(0, 31) + "x"));
}

TEST(KeyIdTest, Form) {
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"0123456789abcdef", true},   {"0123456789ABCDEF", false}, {"0123456789abcde", false},
      {"0123456789abcdef0", false}, {"0123456789abcdeg", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKeyId(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace base
