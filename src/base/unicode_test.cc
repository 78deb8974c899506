/*
 * Checks the decoder, the encoder and the lower-case mapping against fixed byte strings. Results
 * are compared byte for byte, so a replacement character too many or too few fails as surely as a
 * wrong letter. The malformed inputs matter most: they pin how many bytes one error consumes.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UnicodeTest, SimpleLower) {
  struct Case {
    char32_t in, want;
  };
  // 0x1E921 and 0x1E922 sit on either side of a range's end: the first maps, the second is already
  // lower case, so a bound that is off by one shows here. Characters without a mapping, such as
  // 0xD7, come back unchanged.
  const Case cases[] = {
      {'A', 'a'},         {'z', 'z'},         {'0', '0'},         {0xC9, 0xE9},  // É
      {0xD7, 0xD7},       {0xDF, 0xDF},       {0x100, 0x101},     {0x101, 0x101},
      {0x130, 'i'},       {0x178, 0xFF},      {0x3A3, 0x3C3},     {0x3C2, 0x3C2},  // Σ, final ς
      {0x410, 0x430},     {0x401, 0x451},     {0x1E9E, 0xDF},     {0x212A, 'k'},
      {0x2126, 0x3C9},    {0x23A, 0x2C65},    {0xFF21, 0xFF41},   {0x10400, 0x10428},
      {0x1E921, 0x1E943}, {0x1E922, 0x1E922}, {0x1E944, 0x1E944}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleLower(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(UnicodeTest, ToLowerSimple) {
  EXPECT_EQ(ToLowerSimple("Data/A.pak"), "data/a.pak");
  EXPECT_EQ(ToLowerSimple("\xC3\x89T\xC3\x89/\xD0\x94"), "\xC3\xA9t\xC3\xA9/\xD0\xB4");
  EXPECT_EQ(ToLowerSimple("\xC8\xBA"), "\xE2\xB1\xA5");  // grows from 2 to 3 bytes
  // 0xFF becomes one U+FFFD. E2 82 is a three-byte sequence cut short, and each of its bytes fails
  // by itself, giving two. The literals are split because \xFF followed by b would be read as one
  // longer hex escape.
  EXPECT_EQ(ToLowerSimple("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerSimple(""), "");
}

TEST(UnicodeTest, DecodeRune) {
  // Offsets: a at 0, two bytes at 1, four bytes at 3, and at 7 the overlong C0 80, which must cost
  // one byte only.
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xC0\x80";
  Rune r = DecodeRune(s, 1);
  EXPECT_EQ(r.cp, 0xE9u);
  EXPECT_EQ(r.len, 2u);
  r = DecodeRune(s, 3);
  EXPECT_EQ(r.cp, 0x1F600u);
  EXPECT_EQ(r.len, 4u);
  r = DecodeRune(s, 7);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.cp, kReplacementChar);
  EXPECT_EQ(r.len, 1u);
  std::string out;
  AppendRune(out, 0x1F600);
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(UnicodeTest, Utf16ToUtf8) {
  // Texts holding a zero byte are built with an explicit length, since a plain literal would end
  // at the first zero.
  const struct {
    std::string le;  // little-endian units; the big-endian case swaps each pair
    std::string want;
  } cases[] = {
      {std::string("{\0\"\0}\0", 6), "{\"}"},
      {std::string("\xE9\0", 2), "\xC3\xA9"},                            // é
      {"\xAC\x20", "\xE2\x82\xAC"},                                      // €
      {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},                        // a pair: U+1F600
      {std::string("\x3D\xD8" "a\0", 4), "\xEF\xBF\xBD" "a"},            // lone high surrogate
      {std::string("\x00\xDEz\0", 4), "\xEF\xBF\xBDz"},                  // lone low surrogate
      {"\x3D\xD8", "\xEF\xBF\xBD"},                                      // high surrogate at the end
      {std::string("a\0b", 3), "a\xEF\xBF\xBD"},                          // odd byte at the end
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.le, false), c.want) << c.want;
    std::string be = c.le;
    // The bound leaves a final odd byte where it is: of three bytes only the first two are
    // swapped.
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(Utf16ToUtf8(be, true), c.want) << c.want;
  }
}

}  // namespace
}  // namespace base
