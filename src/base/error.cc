/*
 * Searches chains of wrapped errors, lengthens them, and turns arbitrary bytes into quoted text
 * for messages. Is and FindKind walk from the outermost error through Cause until a link matches
 * or a null pointer ends the chain, and HasKind builds on FindKind. Quote decodes one character at
 * a time and lets printable choose between copying and escaping.
 */
#include "base/error.h"

#include <cstdint>

#include "base/unicode.h"

namespace base {

bool Is(const Error& err, const Error& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Ordinary errors have a null id, so without the null check any two of them would count as the
    // same error.
    if (e->id != nullptr && e->id == sentinel.id) return true;
  }
  return false;
}

const Error* FindKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->kind == kind) return e;
  }
  return nullptr;
}

bool HasKind(const Error& err, ErrorKind kind) { return FindKind(err, kind) != nullptr; }

Error Fatal(Error err) {
  Error fatal{err.message, ErrorKind::kFatal};
  // The message was copied above, before this move empties err. The new outer link has no id or
  // system code; those stay on the cause.
  fatal.cause = std::make_shared<const Error>(std::move(err));
  return fatal;
}

namespace {

// Characters above ASCII that are not printed as they are: the C1 controls, the line and
// paragraph separators, format characters and noncharacters that would hide in a message.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // Masking off the lowest bit and the plane catches the last two code points of each plane:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (!r.valid) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
      // Only one byte is consumed, so decoding resumes at the very next byte and a bad sequence
      // such as C0 AF comes out as \xc0\xaf.
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, r.len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
        }
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
