/*
 * Builds each failure once and checks three things: the exact text, the sentinel found inside it,
 * and whether it is fatal. The text is compared whole, so a changed sentinel wording fails here
 * too.
 */
#include "http/failure.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(FailureTest, MessagesAndCauses) {
  const std::string url = "https://store/x";
  struct failureCase {
    base::Error err;
    std::string message;
    const base::Error* cause;  // null: none
  };
  // The two TooSlow rows pin the rounding: truncation would give 1 s for 1500ms, and rounding to
  // the nearest second would give 0 s for 200ms.
  const failureCase cases[] = {
      {Failure(url, "no response"), "GET https://store/x: no response", nullptr},
      {Cancelled(url), "GET https://store/x: operation cancelled", &base::kErrCancelled},
      {TooSlow(url, LowSpeed{1024, 1500ms}),
       "GET https://store/x: the server is too slow (less than 1024 bytes/s for 2 s)",
       &kErrTooSlow},
      {TooSlow(url, LowSpeed{10, 200ms}),
       "GET https://store/x: the server is too slow (less than 10 bytes/s for 1 s)", &kErrTooSlow},
      {UntrustedCertificate(url, "self-signed"),
       "GET https://store/x: the server's certificate is not trusted (self-signed)",
       &kErrCertificate},
      {Unreachable(url, "refused"), "GET https://store/x: the server cannot be reached (refused)",
       &kErrUnreachable},
      {InsecureRedirect(url, "http://elsewhere/x"),
       "GET https://store/x: redirect from https to http refused (to http://elsewhere/x)",
       &kErrInsecureRedirect},
      {ProxyAsksForCredentials(url),
       "GET https://store/x: the proxy asks for credentials (407 Proxy Authentication Required)",
       &kErrProxyAuth},
  };
  for (const failureCase& c : cases) {
    EXPECT_EQ(c.err.message, c.message);
    // The text alone would not show a sentinel that was formatted in without being wrapped;
    // base::Is does.
    if (c.cause != nullptr) EXPECT_TRUE(base::Is(c.err, *c.cause)) << c.message;
  }
  // The kind comes from the wrapped sentinel, so an empty detail is enough here. Fatal are the
  // failures that a repeat cannot cure; an unreachable or slow server must stay repeatable.
  EXPECT_TRUE(base::HasKind(UntrustedCertificate(url, ""), base::ErrorKind::kFatal));
  EXPECT_TRUE(base::HasKind(InsecureRedirect(url, ""), base::ErrorKind::kFatal));
  EXPECT_TRUE(base::HasKind(ProxyAsksForCredentials(url), base::ErrorKind::kFatal));
  EXPECT_FALSE(base::HasKind(Unreachable(url, ""), base::ErrorKind::kFatal));
  EXPECT_FALSE(base::HasKind(TooSlow(url, LowSpeed{1, 1s}), base::ErrorKind::kFatal));
}

}  // namespace
}  // namespace http
