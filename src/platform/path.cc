// Lexical path operations; the same code serves every system through kSeparator.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kSeparator;
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(kSeparator, i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? std::string(1, kSeparator) : std::string();
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back(kSeparator);
    result.append(out[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back(kSeparator);
    joined.append(p);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const size_t i = path.rfind(kSeparator);
  if (i == std::string_view::npos) return ".";
  if (i == 0) return std::string(1, kSeparator);
  return std::string(path.substr(0, i));
}

std::string Base(std::string_view path) {
  const size_t i = path.rfind(kSeparator);
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  if constexpr (kSeparator != '/') {
    for (char& c : out) {
      if (c == '/') c = kSeparator;
    }
  }
  return out;
}

}  // namespace platform
