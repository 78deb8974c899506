// UTF-8 decoding and the simple Unicode lower-case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character: its code point and how many bytes it took. A byte that does not begin
// a valid UTF-8 sequence (overlong forms, surrogates and code points above U+10FFFF included)
// decodes as {kReplacementChar, 1, false}, so decoding resumes at the next byte.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};

// Decodes the character at s[i]. REQUIRES: i < s.size().
Rune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of cp (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

// UTF-16 code units (big- or little-endian, no byte-order mark) as UTF-8. A lone surrogate and a
// final odd byte each become U+FFFD, as bad UTF-8 does everywhere else.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian);

// The simple lower-case mapping (one character to one character, no locale rules) of the whole
// Unicode character database, version 14.0.
char32_t SimpleLower(char32_t cp);

// text with every character mapped by SimpleLower; a byte that is not valid UTF-8 becomes U+FFFD.
std::string ToLowerSimple(std::string_view text);
// The same, appended to out.
void AppendLowerSimple(std::string& out, std::string_view text);

}  // namespace base
