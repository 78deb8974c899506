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

Result<int64_t> parseSize(std::string_view text) {
  const auto bad = [&] {
    return Fail("{} is not a size (a number with an optional unit K, M or G, like 500K or 5M)",
                Q(text));
  };
  size_t i = 0;
  int64_t whole = 0;
  int64_t frac = 0;  // the decimal digits after the point, as an integer over scale
  int64_t scale = 1;
  constexpr int64_t kMax = int64_t{1} << 62;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (whole > kMax / 10) return bad();
    whole = whole * 10 + (text[i] - '0');
  }
  const size_t digits = i;
  size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    // Nine digits after the point are more than any unit can use.
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fracDigits) {
      if (scale < 1'000'000'000) {
        frac = frac * 10 + (text[i] - '0');
        scale *= 10;
      }
    }
  }
  if (digits + fracDigits == 0) return bad();
  int64_t unit = 1;
  if (i < text.size()) {
    switch (text[i] | 0x20) {
      case 'k':
        unit = int64_t{1} << 10;
        ++i;
        break;
      case 'm':
        unit = int64_t{1} << 20;
        ++i;
        break;
      case 'g':
        unit = int64_t{1} << 30;
        ++i;
        break;
      default:
        break;
    }
  }
  if (i < text.size() && (text[i] | 0x20) == 'b') ++i;
  if (i != text.size()) return bad();
  if (whole > kMax / unit) return bad();
  // frac / scale of a unit, rounded down to whole bytes; unit * frac stays below 2^30 * 10^9.
  const int64_t n = whole * unit + unit * frac / scale;
  if (n > kMax) return bad();
  return n;
}

}  // namespace base
