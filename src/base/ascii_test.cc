#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(AsciiTest, EqualFold) {
  struct foldCase {
    std::string_view a, b;
    bool equal;
  };
  const foldCase cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CONTENT-LENGTH", "Content-Length", true},
      {"HTTPS", "https", true},
      {"https", "http", false},
      {"http", "https", false},
      {"a-b", "a_b", false},
      // '@' and '`' sit next to 'A' and 'a', '[' and '{' next to 'Z' and 'z': none is a letter.
      {"@", "`", false},
      {"[", "{", false},
      // Only ASCII folds: the Kelvin sign and the long s are not k and s here, and bytes above
      // 0x7f must match exactly.
      {"\xE2\x84\xAA", "k", false},
      {"\xC5\xBF", "s", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const foldCase& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, PrefixesAndSuffixes) {
  EXPECT_TRUE(StartsWithFoldASCII("HTTPS://host/x", "https://"));
  EXPECT_TRUE(StartsWithFoldASCII("https:", "https:"));
  EXPECT_FALSE(StartsWithFoldASCII("http://host/x", "https://"));
  EXPECT_FALSE(StartsWithFoldASCII("http", "https://"));
  EXPECT_TRUE(StartsWithFoldASCII("anything", ""));
  EXPECT_TRUE(EndsWithFoldASCII("Game.EXE", ".exe"));
  EXPECT_TRUE(EndsWithFoldASCII("a/b/game.exe", ".Exe"));
  EXPECT_FALSE(EndsWithFoldASCII("game.exe.txt", ".exe"));
  EXPECT_FALSE(EndsWithFoldASCII("exe", ".exe"));
  static_assert(LowerASCII('Q') == 'q' && LowerASCII('q') == 'q' && LowerASCII('[') == '[');
}

}  // namespace
}  // namespace base
