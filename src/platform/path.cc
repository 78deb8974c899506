// Lexical path operations. Both systems' rules live here, so both are tested on every system;
// the unqualified functions apply the running system's.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace paths {
namespace {

bool isSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }
char sepOf(bool windows) { return windows ? '\\' : '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the segment that starts at i (the next separator or the end).
size_t segmentEnd(std::string_view p, size_t i) {
  while (i < p.size() && !isSep(p[i], true)) ++i;
  return i;
}

// \\server\share\ from start (just after the two leading separators): through the separator
// after the share, or to the end when the root is all there is.
size_t uncRoot(std::string_view p, size_t start) {
  const size_t server = segmentEnd(p, start);
  if (server >= p.size()) return p.size();
  const size_t share = segmentEnd(p, server + 1);
  if (share >= p.size()) return p.size();
  return share + 1;
}

size_t driveRoot(std::string_view p, size_t at) {
  if (p.size() >= at + 2 && isLetter(p[at]) && p[at + 1] == ':') {
    return p.size() >= at + 3 && isSep(p[at + 2], true) ? at + 3 : at + 2;
  }
  return 0;
}

size_t windowsRoot(std::string_view p) {
  if (const size_t d = driveRoot(p, 0); d > 0) return d;
  if (p.size() >= 2 && isSep(p[0], true) && isSep(p[1], true)) {
    // \\?\ and \\.\ hand the rest to the system untouched.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSep(p[3], true)) {
      if (const size_t d = driveRoot(p, 4); d > 0) return d;
      if (p.size() >= 8 && (p[4] == 'U' || p[4] == 'u') && (p[5] == 'N' || p[5] == 'n') &&
          (p[6] == 'C' || p[6] == 'c') && isSep(p[7], true)) {
        return uncRoot(p, 8);
      }
      const size_t end = segmentEnd(p, 4);
      return end < p.size() ? end + 1 : end;
    }
    return uncRoot(p, 2);
  }
  if (!p.empty() && isSep(p[0], true)) return 1;
  return 0;
}

// The root as Clean writes it: native separators, and a share root always ends in one.
std::string cleanRoot(std::string_view p, size_t len, bool windows) {
  std::string root(p.substr(0, len));
  if (!windows) return root;
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  if (root.size() >= 2 && root[0] == '\\' && root[1] == '\\' && root.back() != '\\') {
    root.push_back('\\');
  }
  return root;
}

// The index of the last separator at or after from, or npos.
size_t lastSep(std::string_view p, size_t from, bool windows) {
  for (size_t i = p.size(); i > from; --i) {
    if (isSep(p[i - 1], windows)) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

size_t RootLength(std::string_view path, bool windows) {
  if (windows) return windowsRoot(path);
  return !path.empty() && path.front() == '/' ? 1 : 0;
}

bool IsAbs(std::string_view path, bool windows) {
  const size_t n = RootLength(path, windows);
  if (!windows) return n > 0;
  // A lone backslash and a bare drive ("C:") still depend on the current drive or folder.
  if (n < 2) return false;
  return isSep(path[0], true) || isSep(path[n - 1], true);
}

std::string Clean(std::string_view path, bool windows) {
  if (path.empty()) return ".";
  const char sep = sepOf(windows);
  const size_t rootLen = RootLength(path, windows);
  const std::string root = cleanRoot(path, rootLen, windows);
  const bool rooted = !root.empty() && isSep(root.back(), windows);
  std::vector<std::string_view> out;
  size_t i = rootLen;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(path[j], windows)) ++j;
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
  std::string result = root;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back(sep);
    result.append(out[k]);
  }
  // Nothing left but a root that is no folder of its own ("C:"): it means that drive's
  // current folder.
  if (out.empty() && !rooted) result.push_back('.');
  return result;
}

std::string Dir(std::string_view path, bool windows) {
  const size_t rootLen = RootLength(path, windows);
  const size_t i = lastSep(path, rootLen, windows);
  if (i == std::string_view::npos) {
    return rootLen > 0 ? cleanRoot(path, rootLen, windows) : std::string(".");
  }
  return std::string(path.substr(0, i));
}

std::string Base(std::string_view path, bool windows) {
  const size_t rootLen = RootLength(path, windows);
  const size_t i = lastSep(path, rootLen, windows);
  if (i == std::string_view::npos) return std::string(path.substr(rootLen));
  return std::string(path.substr(i + 1));
}

}  // namespace paths

std::string Clean(std::string_view path) { return paths::Clean(path, kWindowsPaths); }
std::string Dir(std::string_view path) { return paths::Dir(path, kWindowsPaths); }
std::string Base(std::string_view path) { return paths::Base(path, kWindowsPaths); }
bool IsAbs(std::string_view path) { return paths::IsAbs(path, kWindowsPaths); }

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

std::optional<std::vector<std::string_view>> SegmentsBelow(std::string_view top,
                                                           std::string_view path) {
  if (path.size() <= top.size() || !path.starts_with(top) ||
      (path[top.size()] != kSeparator && !top.ends_with(kSeparator))) {
    return std::nullopt;
  }
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(top.size());
  while (!rest.empty()) {
    const size_t sep = rest.find(kSeparator);
    if (sep != 0) segs.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return segs;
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
