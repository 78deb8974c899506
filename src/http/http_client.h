// HTTP GET for the release store, behind one small interface.
//
// The engine only needs plain GET requests with two optional headers, the response's status and
// headers, and a streamed body. HttpClient is that interface; NewHttpClient makes the default one
// (libcurl). Tests put a counting or scripted client behind the same interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

// The speed below which a transfer is given up. A transfer fails with kErrTooSlow once fewer
// than bytesPerSecond bytes per second have arrived, on end, for the whole of time, counted from
// the moment the request has been sent (so a head that takes that long also counts). The speed is
// measured over the last few seconds, as libcurl's CURLOPT_LOW_SPEED_LIMIT and
// CURLOPT_LOW_SPEED_TIME do: a steady connection faster than the limit always passes; a server
// that trickles a byte now and then does not. bytesPerSecond 0 means no limit.
struct LowSpeed {
  int64_t bytesPerSecond = 0;
  std::chrono::nanoseconds time{0};
};

// One GET request.
struct HttpRequest {
  std::string url;
  int64_t offset = 0;    // above 0: the header Range "bytes=" + offset + "-"
  bool noCache = false;  // the header Cache-Control "no-cache"
  base::Context ctx;     // cancelling it aborts the request at any moment
  LowSpeed lowSpeed;     // the slowest transfer that is still waited for
};

// The final response's head (after redirects and informational responses).
struct HttpResponse {
  int status = 0;
  std::string statusText;  // the code, a space and the reason phrase: "503 Service Unavailable"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first value of the header named name (any letter case), or "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// A body callback returns this to end the transfer early without failure: Get then gives success
// as if the body had ended there.
BASE_SENTINEL_ERROR(kErrStopBody, "body no longer wanted", base::ErrorKind::kOther);

// Where a response goes. Both callbacks run on the thread that called Get.
struct HttpHandler {
  // Called once with the final response's head, before any body byte. An error aborts the
  // transfer and becomes Get's result.
  std::function<base::Status(const HttpResponse&)> onResponse;
  // Called with each piece of the body, in order, only after onResponse succeeded. An error
  // aborts the transfer and becomes Get's result (kErrStopBody: success).
  std::function<base::Status(std::string_view)> onBody;
};

// Errors every client gives for these situations, wrapped in a message that names the address
// ("GET <url>: " and the sentinel's text, then details in parentheses).
//
// The transfer stayed below the request's LowSpeed. Repeatable: a slow line may recover.
BASE_SENTINEL_ERROR(kErrTooSlow, "the server is too slow", base::ErrorKind::kOther);
// The server's certificate chain or host name did not verify (untrusted, expired, self-signed,
// for another name, revoked). Fatal: repeating cannot help, and the message must tell the player
// it is a certificate problem (often a wrong clock or an intercepting proxy), not a lost
// connection.
BASE_SENTINEL_ERROR(kErrCertificate, "the server's certificate is not trusted",
                    base::ErrorKind::kFatal);
// Nothing answers at the address: the host name does not resolve or the connection is refused.
// Repeatable, but unlike a reset or a stall it says nothing about how busy a server is.
BASE_SENTINEL_ERROR(kErrUnreachable, "the server cannot be reached", base::ErrorKind::kOther);
// A redirect to an address that would lower the protocol's security (https to http). Fatal.
BASE_SENTINEL_ERROR(kErrInsecureRedirect, "redirect from https to http refused",
                    base::ErrorKind::kFatal);
// A proxy between here and the server answered 407: it wants a user name and password, which no
// client here gives. Fatal: every repeat gets the same answer until the proxy is set up.
BASE_SENTINEL_ERROR(kErrProxyAuth, "the proxy asks for credentials", base::ErrorKind::kFatal);

// Performs GET requests. One client is shared by every task of an update run, so Get may be
// called from many threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and feeds the response to the handler. Gives success once the body ended,
  // a callback's error unchanged, or the client's own error when no response or no complete body
  // arrived: a transport, TLS or protocol failure, or kErrCancelled (wrapped) when the request's
  // context was cancelled. An address that does not parse gives an error of kind kFatal, since
  // repeating the request cannot help.
  //
  // Every client behaves alike in these points:
  //   - redirects (301, 302, 303, 307, 308) are followed, at most 10 in a row, and may only keep
  //     or raise the protocol's security: once a request is on https, a redirect to http fails
  //     with kErrInsecureRedirect before anything is sent to the http address;
  //   - certificates and host names are always verified; a failure is kErrCertificate (fatal),
  //     never an ordinary, repeatable transport failure, while a TLS handshake that fails for
  //     another reason (a reset, no common protocol version) is an ordinary failure;
  //   - a proxy's 407, whether to the request or to its tunnel (CONNECT), is kErrProxyAuth
  //     (fatal) and never reaches the handler;
  //   - req.lowSpeed is enforced as LowSpeed describes, failing with kErrTooSlow.
  [[nodiscard]] virtual base::Status Get(const HttpRequest& req, HttpHandler& handler) = 0;
};

// Settings of the default client.
struct HttpClientOptions {
  // Longest time to set up a new connection: name lookup, TCP connect, proxy tunnel and TLS
  // handshake together, so a server that accepts and then says nothing cannot hold a request.
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(15);
  // Longest time from sending a request to the end of the response's headers.
  std::chrono::nanoseconds responseHeaderTimeout = std::chrono::seconds(30);
  // Idle keep-alive connections kept for reuse, per host (scheme, host and port of the address).
  // Not kept to where kHttpClientCapsIdleConnections is false. As many as an update run keeps
  // requests in flight, so a full window finds its connections warm.
  int maxIdleConnsPerHost = 32;
};

// Whether the default client keeps to HttpClientOptions::maxIdleConnsPerHost: libcurl's does;
// WinHTTP keeps its own pool of idle connections and has no such limit.
extern const bool kHttpClientCapsIdleConnections;

// The default client on libcurl: HTTP and HTTPS with the system's certificate store, or with the
// bundle file named by CURL_CA_BUNDLE or else SSL_CERT_FILE when the client is made (certificates
// and host names are always verified), the proxy from the environment (http_proxy, HTTPS_PROXY,
// NO_PROXY and the like, as libcurl reads them), up to 10 redirects that never go from https to
// http, keep-alive connections reused across requests and threads, and no overall time limit per
// request (the caller's context and LowSpeed bound it).
[[nodiscard]] std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusReason(int code);

}  // namespace http
