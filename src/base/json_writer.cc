/*
 * Appends strings and integers as JSON to the writer's buffer. Strings are copied in runs: bytes
 * that need no escape are only passed over, and each escape first flushes the run before it, then
 * restarts the run behind itself.
 */
#include "base/json_writer.h"

#include <iterator>

#include <fmt/format.h>

#include "base/unicode.h"

namespace base::json::detail {

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet written
  const auto flush = [&](size_t upTo) { out.append(s.substr(plain, upTo - plain)); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s, i);
      if (r.valid && r.cp != 0x2028 && r.cp != 0x2029) {
        i += r.len;
        continue;
      }
      // Both separators end a line in older JavaScript, and invalid UTF-8 copied through would
      // make the JSON malformed.
      flush(i);
      out.append(!r.valid ? "\\ufffd" : r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.len;
      plain = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    plain = i;
  }
  flush(s.size());
  out.push_back('"');
}

void Writer::Signed(int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void Writer::Unsigned(uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace base::json::detail
