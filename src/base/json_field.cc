/*
 * Compares a document's member name with an ASCII field name, ignoring case, in one walk without
 * copying either.
 */
#include "base/json_field.h"

#include "base/ascii.h"

namespace base::json::detail {

bool EqualFoldName(std::string_view a, std::string_view b) {
  size_t i = 0;
  for (char want : b) {
    if (i == a.size()) return false;
    const unsigned char c = static_cast<unsigned char>(a[i]);
    const char lower = LowerASCII(want);
    if (c < 0x80) {
      if (LowerASCII(a[i]) != lower) return false;
      ++i;
      continue;
    }
    // The only characters outside ASCII that fold to ASCII letters.
    if (lower == 'k' && a.substr(i, 3) == "\u212A") {
      // One letter of b can match several bytes of a, so the two lengths can't be compared up
      // front.
      i += 3;
    } else if (lower == 's' && a.substr(i, 2) == "\u017F") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == a.size();
}

}  // namespace base::json::detail
