// What every HTTP client reads the same way, whichever library carries the bytes: a response
// head's status line and header lines, addresses, and where a redirect leads. Pure text work,
// tested on every system; http_curl.cc and http_winhttp.cc build on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_client.h"

namespace http {

// Reads a status line ("HTTP/1.1 503 Service Unavailable") into a fresh resp: status 503,
// statusText "503 Service Unavailable". Without a reason phrase (HTTP/2 sends none) the standard
// one fills in (StatusReason). A line without a status code gives status 0.
void ReadStatusLine(std::string_view line, HttpResponse& resp);

// Adds one header line ("Name: value") to resp.headers, blanks trimmed around name and value. A
// line that starts with a blank continues the last header's value (obsolete line folding),
// joined to it with one space; a line without a colon is skipped.
void ReadHeaderLine(std::string_view line, HttpResponse& resp);

// A whole response head as one text: the status line, then header lines, each ended by CRLF or
// LF, up to the first empty line.
[[nodiscard]] HttpResponse ParseHead(std::string_view head);

// The body's length from the Content-Length header, or nullopt when it is absent or not a count.
[[nodiscard]] std::optional<int64_t> ContentLength(const HttpResponse& resp);

// The Location a response asks to be followed (a 3xx other than 304 that names one), or nullopt.
[[nodiscard]] std::optional<std::string> RedirectLocation(const HttpResponse& resp);

// Whether url is an https address (the scheme in any letter case).
[[nodiscard]] bool IsHttps(std::string_view url);

// An http or https address taken apart for a request.
struct Address {
  bool secure = false;  // https
  std::string host;     // a name or an IPv4 address, or an IPv6 address without its brackets
  uint16_t port = 0;    // as given, else 80 or 443
  std::string target;   // the path and query of the request line: at least "/", no fragment

  // Scheme, host and port, for telling one server from another (host names in lower case).
  [[nodiscard]] std::string Origin() const;
};

// Takes an address apart: the scheme http or https (any letter case), "//", an optional user
// name ("user@", not used), a host (a name, or an IPv6 address in brackets), an optional port,
// then the path, query and fragment. Anything else gives the error a request for url fails with:
// "GET <url>: <why>", of kind kFatal (repeating the request cannot help).
[[nodiscard]] base::Result<Address> ParseAddress(std::string_view url);

// The address a Location header leads to from base: absolute ("https://host/x"), scheme-relative
// ("//host/x"), an absolute path ("/x") or a path relative to base's folder ("x"), blanks around
// it ignored. Dot segments are kept as they are.
[[nodiscard]] std::string ResolveLocation(std::string_view base, std::string_view location);

}  // namespace http
