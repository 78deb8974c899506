/*
 * Runs the key functions on files in a temporary folder. One test follows a key from creation
 * through reading and decoding, one tries to create it twice, and one feeds in malformed texts.
 */
#include "publish/keys.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "publish/test_fixture.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::ReadFile;
using testing::WriteFile;

TEST(KeysTest, NewKeyFileIsPrivateAndMatchesThePrintedKey) {
  testenv::TempDir tmp;
  const std::string path = tmp.path() + "/release.key";
  auto pub = NewKeyFile(path);
  ASSERT_TRUE(pub.has_value()) << pub.error().message;
  ASSERT_EQ(pub->size(), 64u);
  const std::string text = ReadFile(path);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  // The first character outside the lowercase digits is the line feed at index 64, so the 64
  // before it are all digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  // Where ModeBits gives no value, the mode goes unchecked.
  if (const auto bits = testenv::ModeBits(path)) {
    EXPECT_EQ(*bits, 0600u) << "for its owner only";
  }

  auto priv = ReadKeyFile(path);
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ(base::HexEncode(base::Ed25519PublicKey(*priv).value()), *pub);
  EXPECT_EQ(ParsePublicKey(*pub).value(), base::Ed25519PublicKey(*priv).value());
}

TEST(KeysTest, NeverOverwritesAKey) {
  testenv::TempDir tmp;
  const std::string path = tmp.path() + "/release.key";
  ASSERT_TRUE(NewKeyFile(path).has_value());
  const std::string before = ReadFile(path);
  auto again = NewKeyFile(path);
  ASSERT_FALSE(again.has_value());
  // The expected text is built from the platform's own error, so the test does not depend on the
  // system's wording.
  EXPECT_EQ(
      again.error().message,
      "key file: " +
          platform::SysError("open", path, platform::SysNumberOf(base::SysCode::kExists)).message);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(KeysTest, RefusesFilesThatHoldNoKey) {
  testenv::TempDir tmp;
  const std::string path = tmp.path() + "/k";
  // The 62 and 66 digits decode to 31 and 33 bytes, the text ending in "g" has the right length
  // but a bad digit, and 2000 exceeds the size limit.
  for (const std::string& text : {std::string("abc"), std::string(62, 'a'), std::string(66, 'a'),
                                  std::string(63, 'a') + "g", std::string(2000, 'a')}) {
    WriteFile(path, text);
    auto key = ReadKeyFile(path);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().message, "key file " + base::Quote(path) +
                                       " does not hold a private key (64 hexadecimal digits)");
  }
  // Surrounding blanks and uppercase digits are accepted.
  WriteFile(path, "  " + std::string(64, 'A') + "\r\n");
  EXPECT_EQ(ReadKeyFile(path).value(), std::string(32, '\xaa'));
  EXPECT_EQ(ParsePublicKey("12").error().message, "public key \"12\" is not 64 hexadecimal digits");
}

}  // namespace
}  // namespace publish
