// Byte counts as people read them: the launcher's progress line and update summary, and the
// publisher's report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A byte count for people: "1023 B", "2 KB", "1.0 MB", "1.00 GB" (units of 1024; an exact half
// rounds to the even digit).
std::string human(int64_t n);

// A byte count as people write it: a whole or decimal number, then an optional unit K, M or G
// (units of 1024, any letter case) and an optional "B": "500K", "5M", "1.5m", "2GB", "800".
// Gives an error for anything else, a negative count or one beyond 2^62 bytes.
[[nodiscard]] Result<int64_t> parseSize(std::string_view text);

}  // namespace base
