// The Windows command-line quoting rule. Pure text work, so it lives outside windows/ and is
// tested on every system.
#include <string>

#include "platform/platform.h"

namespace platform {

std::string WindowsQuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (quote) out.push_back('"');
  // Backslashes are literal unless they come before a double quote; there (and before the
  // closing quote) each one is doubled.
  size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (&a != &args.front()) line.push_back(' ');
    line += WindowsQuoteArg(a);
  }
  return line;
}

}  // namespace platform
