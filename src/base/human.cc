#include "base/human.h"

#include <fmt/format.h>

#include <cstdio>

namespace base {
namespace {

// printf's fixed-point conversion rounds an exact half to even, which the sizes need.
std::string fixed(const char* format, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string human(int64_t n) {
  if (n > 1073741823) return fixed("%.2f GB", static_cast<double>(n) / 1073741824.0);
  if (n > 1048575) return fixed("%.1f MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fixed("%.0f KB", static_cast<double>(n) / 1024.0);
}

}  // namespace base
