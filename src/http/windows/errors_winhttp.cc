/*
 * Turns the code of a failed WinHTTP step, together with the secure-failure flags gathered for its
 * request, into a single error with a kind and a readable reason. stepFailure is the way in: it
 * tests for a certificate problem first, then for a server out of reach, and treats what is left
 * as a general failure. The flags weigh more than the code, both in choosing the kind and in
 * choosing the words. No state is kept between calls, so the caller has to pass the flags that
 * belong to the same request as the code.
 */
#include "http/windows/errors_winhttp.h"

// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include "http/failure.h"

namespace http {

// Codes that mean the same to a reader share one text, so the text can't be mapped back to a code.
// Where the words alone would say too little, the number is added: a code without a case, such as
// 5, gives "WinHTTP error 5".
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES:
      return "out of WinHTTP handles";
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // wine reports Winsock's code
      return "the operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "internal error in WinHTTP";
    case ERROR_WINHTTP_INVALID_URL:
      return "the address is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address's scheme is neither http nor https";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name could not be resolved";
    case ERROR_WINHTTP_SHUTDOWN:
      return "WinHTTP has been shut down";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return "the connection to the server was reset or closed";
    case ERROR_WINHTTP_RESEND_REQUEST:
      return "the request had to be sent again and could not be";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the certificate is for another host name";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the certificate is not signed by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the certificate's revocation could not be checked";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the certificate is not valid";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "the certificate is not meant for a server";
    // A general code whose reason is in the flags. stepFailure uses this text only when no
    // certificate flag came with it.
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the certificate did not verify";
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return "the proxy's certificate did not verify";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection could not be set up (TLS handshake failed)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response is not valid HTTP";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "a redirect could not be followed";
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return "a response header is missing";
    case ERROR_WINHTTP_INVALID_HEADER:
      return "a header is not valid";
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return "the login to the server or proxy failed";
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return "the proxy settings could not be worked out";
    // From here to ERROR_INVALID_HANDLE the codes are about how WinHTTP was called, not about the
    // server or the network, so the number is kept to tell them apart.
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE:
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case ERROR_WINHTTP_INVALID_OPTION:
    case ERROR_WINHTTP_OPTION_NOT_SETTABLE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
      return fmt::format("WinHTTP refused a call (error {})", code);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "out of memory";
    case ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH:
      return "the server and WinHTTP disagree on the HTTP version";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "the network or the server cannot be reached";
    case WSAENETDOWN:
      return "the network is down";
    default:
      return fmt::format("WinHTTP error {}", code);
  }
}

namespace {

// A name that does not resolve, a connection refused, no route or no network (a connection
// attempt that times out gives ERROR_WINHTTP_TIMEOUT: a server too busy to accept looks the same).
bool unreachableCode(DWORD code) {
  // A connection that was reset or aborted is left out, since it had got as far as the server. A
  // code added here changes the kind of error stepFailure returns, not just its text.
  return code == ERROR_WINHTTP_NAME_NOT_RESOLVED || code == ERROR_WINHTTP_CANNOT_CONNECT ||
         code == WSAECONNREFUSED || code == WSAEHOSTUNREACH || code == WSAENETUNREACH ||
         code == WSAENETDOWN;
}

// Several flags may be set at once and the first match wins, so the order of the tests is the
// order of precedence: CERT_CN_INVALID with CERT_DATE_INVALID gives the host name text, and a
// revoked certificate outranks the rest.
std::string secureFailureText(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return "the certificate is not signed by a trusted authority";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return "the certificate is for another host name";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return "the certificate has expired or is not yet valid";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    return "the certificate's revocation could not be checked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return "the certificate is not meant for a server";
  }
  // stepFailure calls this only with a flag of kCertificateFlags set, so what remains here is
  // WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT on its own.
  return "the certificate is not valid";
}

// Holds each flag that secureFailureText tests; one tested there but absent here would not bring
// stepFailure to that text by itself. WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR stays
// out because it doesn't speak of the certificate.
constexpr DWORD kCertificateFlags =
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;

// Whether a failed step was the server's (or the proxy's) certificate: the secure-failure flags
// name a certificate problem, or the code is one of WinHTTP's certificate errors. A failed TLS
// handshake (ERROR_WINHTTP_SECURE_CHANNEL_ERROR) is not one by itself: Windows reports it for a
// reset during the handshake or no protocol version both sides speak, which a new attempt may
// get past. ERROR_WINHTTP_SECURE_FAILURE is about the certificate unless its flags blame the
// secure channel itself.
bool certificateFailure(DWORD code, DWORD flags) {
  // Decides before the code is looked at, so even ERROR_WINHTTP_SECURE_CHANNEL_ERROR counts as a
  // certificate failure when it comes with, say, the date flag.
  if ((flags & kCertificateFlags) != 0) return true;
  switch (code) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      // No certificate flag is set at this point. Flags of 0 therefore give true, and the channel
      // flag alone gives false.
      return (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) == 0;
    default:
      return false;
  }
}

}  // namespace

base::Error stepFailure(std::string_view url, DWORD code, DWORD secureFlags) {
  if (certificateFailure(code, secureFlags)) {
    // The flags are more exact than a general code: ERROR_WINHTTP_SECURE_FAILURE with the
    // INVALID_CA flag names the missing trusted authority. With flags of 0 the code has to supply
    // the words.
    return UntrustedCertificate(url, (secureFlags & kCertificateFlags) != 0
                                         ? secureFailureText(secureFlags)
                                         : errorText(code));
  }
  if (unreachableCode(code)) return Unreachable(url, errorText(code));
  // Timeouts, resets and handshakes that failed without a certificate flag end up here.
  return Failure(url, errorText(code));
}

}  // namespace http
