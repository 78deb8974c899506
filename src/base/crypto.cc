// Hexadecimal text; the same on every system. SHA-256 and Ed25519 live in crypto_openssl.cc
// (Linux) and crypto_windows.cc (Windows).
#include "base/crypto.h"

namespace base {

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte fills two places: 0x4f gives '4' from the shift and 'f' from the mask.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first so that 2 * i + 1 below stays inside text; empty text passes and decodes to an
  // empty string.
  if (text.size() % 2 != 0) return Fail("odd number of hexadecimal digits");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // The -1 of nibble must be caught before the shift, or it would be packed into a byte.
    if (hi < 0 || lo < 0) return Fail("invalid hexadecimal digit");
    // For "4f", hi is 4 and lo is 15, so 4 << 4 | 15 is 79, or 0x4f.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base
