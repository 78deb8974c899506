/*
 * Formats each failure as one line that starts with the requested address. A sentinel passed
 * through W stays recognisable to base::Is and keeps its kind, so callers branch on the cause and
 * never on the text. Failure wraps no sentinel, which leaves its callers only the message.
 */
#include "http/failure.h"

#include <algorithm>
#include <chrono>

namespace http {

using base::Errorf;
using base::W;

base::Error Failure(std::string_view url, std::string_view why) {
  return Errorf("GET {}: {}", url, why);
}

base::Error Cancelled(std::string_view url) {
  return Errorf("GET {}: {}", url, W(base::kErrCancelled));
}

base::Error TooSlow(std::string_view url, const LowSpeed& limit) {
  // 1500 ms gives 2 and 200 ms gives 1; the max matters for a zero time, which would otherwise
  // read "for 0 s".
  const int64_t seconds =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit.time).count());
  return Errorf("GET {}: {} (less than {} bytes/s for {} s)", url, W(kErrTooSlow),
                limit.bytesPerSecond, seconds);
}

base::Error UntrustedCertificate(std::string_view url, std::string_view detail) {
  return Errorf("GET {}: {} ({})", url, W(kErrCertificate), detail);
}

base::Error Unreachable(std::string_view url, std::string_view detail) {
  return Errorf("GET {}: {} ({})", url, W(kErrUnreachable), detail);
}

base::Error InsecureRedirect(std::string_view url, std::string_view to) {
  return Errorf("GET {}: {} (to {})", url, W(kErrInsecureRedirect), to);
}

base::Error ProxyAsksForCredentials(std::string_view url) {
  return Errorf("GET {}: {} ({} {})", url, W(kErrProxyAuth), 407, StatusReason(407));
}

}  // namespace http
