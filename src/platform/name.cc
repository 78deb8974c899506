// The rules for names the engine creates, the same on every system.
#include <array>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLower(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

// Windows opens the device whatever follows the first dot, and drops blanks before it:
// "nul.txt", "Con .log" and "COM1.tar.gz" are devices too.
bool deviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view word : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (equalsLower(stem, word)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!equalsLower(head, "com") && !equalsLower(head, "lpt")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three count as digits there as well.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

Status CheckName(std::string_view name) {
  if (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
    return base::Fail("segment ends in space or dot");
  }
  if (deviceName(name)) return base::Fail("reserved device name");
  if constexpr (kWindowsPaths) {
    // NTFS counts UTF-16 units: one per byte below 0x80, one per character of two or three bytes,
    // two per character of four bytes, so bytes outside continuations count one each, plus one
    // more for each four-byte lead.
    size_t units = 0;
    for (const char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c & 0xC0) != 0x80) ++units;
      if (c >= 0xF0) ++units;
    }
    if (units > 255) return base::Fail("segment longer than 255 characters");
  } else {
    if (name.size() > 255) return base::Fail("segment longer than 255 bytes");
  }
  return {};
}

}  // namespace platform
