// base::Quote on arbitrary bytes: the result is one double-quoted text without raw control
// characters, and undoing its escapes gives back the input byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unicode.h"
#include "fuzz/check.h"

namespace {

// Takes lower-case digits only, so an upper-case escape counts as malformed. Callers pass at most
// 8 digits, which just fit 32 bits; "1f" gives 1, then 1 * 16 + 15 = 31.
std::optional<uint32_t> hex(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The text inside the quotes with its escapes undone; none when an escape is malformed.
std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    // Now past the escape letter. In the switch, continue moves on to the next character of q,
    // while break goes on to read the hex digits.
    i += 2;
    size_t digits = 0;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    // substr would silently shorten a cut-off escape, and hex would accept the fewer digits.
    if (i + digits > q.size()) return std::nullopt;
    auto v = hex(q.substr(i, digits));
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      // Surrogates and values above 0x10FFFF are not Unicode scalar values.
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      base::AppendRune(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = base::Quote(text);
  // The size test rules out a lone quote, which would pass as both front and back and make
  // q.size() - 2 below wrap around.
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  // Unsigned, since bytes from 0x80 up would be negative in a signed char and fail the comparison.
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  auto back = unquote(std::string_view(q).substr(1, q.size() - 2));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);
  return 0;
}
