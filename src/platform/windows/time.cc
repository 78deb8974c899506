/*
 * Formats a time point as local date and time text to the second, or an all-zero text when the
 * conversion fails.
 */
#include <ctime>

#include "platform/windows/win.h"

namespace platform {

std::string LocalTimeText(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (::localtime_s(&tm, &secs) != 0) return "0000-00-00 00:00:00";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace platform
