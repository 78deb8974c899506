// Which WinHTTP failures are the certificate's. Wine reports every failed handshake, an
// untrusted certificate included, as ERROR_WINHTTP_SECURE_CHANNEL_ERROR without secure-failure
// flags, so the flags' part of the rule is shown here, on the codes and flags Windows reports.
#include "http/windows/errors_winhttp.h"

#include <gtest/gtest.h>
// windows.h (through errors_winhttp.h) first: winhttp.h needs its types.
#include <winhttp.h>

#include "http/http_client.h"

namespace http {
namespace {

TEST(WinHttpErrorsTest, CertificateFailuresAreFinalOtherHandshakeFailuresAreNot) {
  enum class cause { kNone, kCertificate, kUnreachable };
  struct failureCase {
    DWORD code;
    DWORD flags;
    cause want;
    std::string detail;
  };
  const failureCase cases[] = {
      // Windows: an untrusted certificate is ERROR_WINHTTP_SECURE_FAILURE, the flags say why.
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, cause::kCertificate,
       "the certificate is not signed by a trusted authority"},
      {ERROR_WINHTTP_SECURE_FAILURE,
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID |
           WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       cause::kCertificate, "the certificate is for another host name"},
      {ERROR_WINHTTP_SECURE_FAILURE, 0, cause::kCertificate, "the certificate did not verify"},
      {ERROR_WINHTTP_SECURE_FAILURE_PROXY, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED,
       cause::kCertificate, "the certificate has been revoked"},
      // The secure channel's own failure is no verdict on the certificate.
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       cause::kNone, "the certificate did not verify"},
      // A failed handshake: a certificate problem only when the flags say so.
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 0, cause::kNone,
       "the secure connection could not be set up (TLS handshake failed)"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       cause::kNone, "the secure connection could not be set up (TLS handshake failed)"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       cause::kCertificate, "the certificate has expired or is not yet valid"},
      // The certificate codes stand on their own.
      {ERROR_WINHTTP_SECURE_INVALID_CA, 0, cause::kCertificate,
       "the certificate is not signed by a trusted authority"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, cause::kCertificate,
       "the certificate is for another host name"},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, cause::kCertificate,
       "the certificate has been revoked"},
      // Nothing to do with TLS.
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, cause::kUnreachable,
       "the server's name could not be resolved"},
      {WSAECONNREFUSED, 0, cause::kUnreachable, "could not connect to the server"},
      {WSAEHOSTUNREACH, 0, cause::kUnreachable, "the network or the server cannot be reached"},
      {WSAENETUNREACH, 0, cause::kUnreachable, "the network or the server cannot be reached"},
      {WSAENETDOWN, 0, cause::kUnreachable, "the network is down"},
      {ERROR_WINHTTP_CONNECTION_ERROR, 0, cause::kNone,
       "the connection to the server was reset or closed"},
      {ERROR_WINHTTP_TIMEOUT, 0, cause::kNone, "the operation timed out"},
  };
  const std::string url = "https://store/k";
  for (const failureCase& c : cases) {
    const base::Error err = stepFailure(url, c.code, c.flags);
    const std::string what = std::to_string(c.code) + "/" + std::to_string(c.flags);
    EXPECT_EQ(base::Is(err, kErrCertificate), c.want == cause::kCertificate) << what;
    EXPECT_EQ(base::HasKind(err, base::ErrorKind::kFatal), c.want == cause::kCertificate) << what;
    EXPECT_EQ(base::Is(err, kErrUnreachable), c.want == cause::kUnreachable) << what;
    switch (c.want) {
      case cause::kCertificate:
        EXPECT_EQ(err.message,
                  "GET " + url + ": the server's certificate is not trusted (" + c.detail + ")")
            << what;
        break;
      case cause::kUnreachable:
        EXPECT_EQ(err.message, "GET " + url + ": the server cannot be reached (" + c.detail + ")")
            << what;
        break;
      case cause::kNone:
        EXPECT_EQ(err.message, "GET " + url + ": " + c.detail) << what;
        break;
    }
  }
}

}  // namespace
}  // namespace http
