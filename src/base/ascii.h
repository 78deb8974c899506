// Letter case in protocol text: scheme names, header names, file extensions. Only the ASCII
// letters A-Z and a-z count as one another; every other byte, and the locale, play no part (for
// the names of JSON fields, which also fold a few non-ASCII letters, see json.h).
#pragma once

#include <string_view>

namespace base {

// c with A-Z made a-z.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether a and b are equal when ASCII letters are compared without regard to case.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Whether text starts with prefix, or ends with suffix, compared as EqualFoldASCII does.
constexpr bool StartsWithFoldASCII(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldASCII(text.substr(0, prefix.size()), prefix);
}
constexpr bool EndsWithFoldASCII(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualFoldASCII(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace base
