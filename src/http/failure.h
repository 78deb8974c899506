// The failures every client reports alike, so that a message reads the same on every system:
// "GET <url>: " and what went wrong, with the sentinel of http_client.h wrapped where there is
// one.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/http_client.h"

namespace http {

// "GET <url>: <why>".
[[nodiscard]] base::Error Failure(std::string_view url, std::string_view why);
// kErrCancelled: the request's context was cancelled.
[[nodiscard]] base::Error Cancelled(std::string_view url);
// kErrTooSlow: the transfer stayed below limit ("less than N bytes/s for S s", S in whole
// seconds, rounded up, at least 1: libcurl counts no shorter time).
[[nodiscard]] base::Error TooSlow(std::string_view url, const LowSpeed& limit);
// kErrCertificate, with the library's detail in parentheses.
[[nodiscard]] base::Error UntrustedCertificate(std::string_view url, std::string_view detail);
// kErrUnreachable, with the library's detail in parentheses.
[[nodiscard]] base::Error Unreachable(std::string_view url, std::string_view detail);
// kErrInsecureRedirect, naming the http address the redirect led to.
[[nodiscard]] base::Error InsecureRedirect(std::string_view url, std::string_view to);
// kErrProxyAuth: a proxy answered 407.
[[nodiscard]] base::Error ProxyAsksForCredentials(std::string_view url);

}  // namespace http
