// How long a name this system holds. The rest of the name rule is the same on every system
// (patch::ValidName).
#include <string>

#include "platform/platform.h"

namespace platform {

Status CheckNameLength(std::string_view name) {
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
