/*
 * Turns the text of a response head and of addresses into values a client can act on. ParseHead
 * cuts a head into lines, gives the first to ReadStatusLine and the later ones to ReadHeaderLine,
 * and both fill the same HttpResponse; ContentLength and RedirectLocation then read from it.
 * ResolveLocation joins a Location to the address it came from, giving text that ParseAddress can
 * check and split. No state is kept between calls.
 */
#include "http/parse.h"

#include <charconv>

#include "base/ascii.h"

namespace http {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text and must not outlive it. Line ends are cut at the
// back only.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (blank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A decimal count of digits only, or nullopt.
template <typename T>
std::optional<T> count(std::string_view text) {
  T n = 0;
  if (text.empty()) return std::nullopt;
  // from_chars skips no blanks and takes no plus sign, but it reads a minus for a signed T, so
  // ContentLength checks the sign itself.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // Stopping short of the end means stray characters: "8o" stops after the 8 and gives nullopt. A
  // number too large for T sets r.ec.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

void ReadStatusLine(std::string_view line, HttpResponse& resp) {
  // Clearing first means the early returns below leave status 0 and no headers from an earlier
  // response.
  resp = HttpResponse{};
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  const std::string_view rest = trim(line.substr(sp + 1));
  const std::string_view code = rest.substr(0, std::min<size_t>(3, rest.size()));
  if (code.size() != 3 || !count<int>(code)) return;
  resp.status = *count<int>(code);
  std::string_view reason = trim(rest.substr(code.size()));
  if (reason.empty()) reason = StatusReason(resp.status);
  resp.statusText = fmt::format("{} {}", code, reason);
}

void ReadHeaderLine(std::string_view line, HttpResponse& resp) {
  if (line.empty()) return;
  // Tested before the colon search, because continued text may hold a colon of its own.
  if (blank(line.front())) {
    if (!resp.headers.empty()) {
      resp.headers.back().second += ' ';
      resp.headers.back().second += trim(line);
    }
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
}

HttpResponse ParseHead(std::string_view head) {
  HttpResponse resp;
  bool first = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    // Without this cut the empty line of a CRLF head would be "\r" and would not end the loop.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      ReadStatusLine(line, resp);
      first = false;
      continue;
    }
    if (line.empty()) break;
    ReadHeaderLine(line, resp);
  }
  return resp;
}

std::optional<int64_t> ContentLength(const HttpResponse& resp) {
  const auto n = count<int64_t>(resp.Header("Content-Length"));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::optional<std::string> RedirectLocation(const HttpResponse& resp) {
  // 304 tells the client to use its cached copy, so it leads nowhere even with a Location.
  if (resp.status < 300 || resp.status >= 400 || resp.status == 304) return std::nullopt;
  std::string location = resp.Header("Location");
  if (location.empty()) return std::nullopt;
  return location;
}

bool IsHttps(std::string_view url) { return base::StartsWithFoldASCII(url, "https:"); }

std::string Address::Origin() const {
  std::string origin = secure ? "https://" : "http://";
  for (const char c : host) origin += base::LowerASCII(c);
  return fmt::format("{}:{}", origin, port);
}

base::Result<Address> ParseAddress(std::string_view url) {
  const auto bad = [&](std::string_view why) -> base::Result<Address> {
    return std::unexpected(base::Fatal(base::Errorf("GET {}: {}", url, why)));
  };
  Address a;
  std::string_view rest;
  if (base::StartsWithFoldASCII(url, "https://")) {
    a.secure = true;
    rest = url.substr(8);
  } else if (base::StartsWithFoldASCII(url, "http://")) {
    rest = url.substr(7);
  } else {
    return bad("the address's scheme is neither http nor https");
  }
  for (const char c : url) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return bad("the address holds a blank or a control character");
  }
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // Cut before the port is looked for, or the colon in "user:pw@host" would be taken for the
  // port's. The last '@' counts, so one inside the password does no harm.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    // An IPv6 address: hex digits, colons and dots (a trailing IPv4 part) only.
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("the address has no valid host");
    // For "[::1]:8443" close is 4, host is "::1" and after is ":8443".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return bad("the address has no valid host");
    if (!after.empty()) port = after.substr(1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("the address has no valid host");
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || (!bracketed && host.find_first_of("[]") != std::string_view::npos)) {
    return bad("the address has no valid host");
  }
  a.host = std::string(host);
  a.port = a.secure ? 443 : 80;
  if (!port.empty()) {
    const auto n = count<uint32_t>(port);
    if (!n || *n == 0 || *n > 65535) return bad("the address has no valid port");
    a.port = static_cast<uint16_t>(*n);
  }
  rest = rest.substr(0, rest.find('#'));
  // A query straight after the host gets its slash here: "?q" becomes "/?q".
  a.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return a;
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
  location = trim(location);
  const size_t colon = location.find(':');
  const size_t slash = location.find('/');
  // A colon before the first slash marks a scheme, so the location is already absolute; in "/x:y"
  // the slash comes first.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return std::string(location);
  }
  const size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) {
    return std::string(base.substr(0, schemeEnd + 1)) + std::string(location);
  }
  // The search starts past "://", whose slashes would otherwise be taken for the path.
  const size_t pathStart = base.find_first_of("/?#", schemeEnd + 3);
  const std::string origin(base.substr(0, pathStart));
  if (location.starts_with('/')) return origin + std::string(location);
  std::string_view folder = pathStart == std::string_view::npos ? "/" : base.substr(pathStart);
  folder = folder.substr(0, folder.find_first_of("?#"));
  // Keeps the text through the last slash: "/b/c" becomes "/b/". With no slash, npos + 1 wraps to
  // 0 and the folder is empty, which the next line turns into "/".
  folder = folder.substr(0, folder.rfind('/') + 1);
  if (folder.empty()) folder = "/";
  return origin + std::string(folder) + std::string(location);
}

}  // namespace http
