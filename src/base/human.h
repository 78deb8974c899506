// Byte counts as people read them: the launcher's progress line and update summary, and the
// publisher's report.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// A byte count for people: "1023 B", "2 KB", "1.0 MB", "1.00 GB" (units of 1024; an exact half
// rounds to the even digit).
std::string human(int64_t n);

}  // namespace base
