// The default HttpClient, on libcurl. The only file that knows libcurl.
//
// Each request runs on the calling thread through its own multi handle, polled with
// curl_multi_poll: a cancelled context wakes the poll with curl_multi_wakeup, so an abort takes
// effect at once whatever the transfer is doing. A multi handle keeps its connection alive
// between requests, so the client keeps a pool of (multi, easy) pairs per host; a request takes
// an idle pair, and with it a warm connection, when there is one.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "http/failure.h"
#include "http/http_client.h"
#include "http/parse.h"

namespace http {
namespace {

using base::Error;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 128 * 1024;
// The poll's longest sleep. Wake-ups for cancellation and socket activity come sooner; this only
// bounds how late the response-header limit is noticed.
constexpr std::chrono::milliseconds kMaxPoll(1000);

// libcurl's codes for a certificate chain or host name that did not verify.
bool certificateFailure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// A name that does not resolve, or a connection refused: nothing listens there. A connection
// attempt that timed out is not counted, as a server too busy to accept looks the same.
bool unreachable(CURL* easy, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return true;
  long osError = 0;
  if (code != CURLE_COULDNT_CONNECT ||
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) != CURLE_OK) {
    return false;
  }
  // A connect that timed out is left out: a server too busy to accept looks the same.
  return osError == ECONNREFUSED || osError == EHOSTUNREACH || osError == ENETUNREACH ||
         osError == ENETDOWN;
}

long toMs(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(1, ms));
}

// The certificate bundle named by the environment, as the curl tool reads it: CURL_CA_BUNDLE,
// else SSL_CERT_FILE; empty for the system store. libcurl itself reads neither, and since it
// hands OpenSSL its built-in bundle, OpenSSL's own default (SSL_CERT_FILE) is never consulted.
std::string caBundleFromEnvironment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers and TLS sessions, shared by every transfer of one client. Connections themselves
// cannot be shared across threads through a share handle, hence the pool below.
struct shareCache {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  shareCache() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &shareCache::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &shareCache::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~shareCache() { curl_share_cleanup(share); }
  shareCache(const shareCache&) = delete;
  shareCache& operator=(const shareCache&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<shareCache*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<shareCache*>(self)->locks[data].unlock();
  }
};

// One multi handle with its one easy handle. The multi's connection cache holds at most one
// connection, which outlives each request so the next one can reuse it.
struct transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();

  transfer() { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L); }
  ~transfer() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;
};

// The state of one Get, reached from libcurl's callbacks.
struct call {
  HttpHandler& handler;
  HttpResponse resp;             // the response whose head is being read
  bool inHead = false;           // between a status line and the blank line after its headers
  bool delivered = false;        // onResponse has been called
  std::optional<Error> failure;  // a callback's error
  bool stopped = false;          // a callback asked to end the body early
  bool awaitingHead = false;     // waiting for a response head since sentAt
  bool sent = false;             // the current request has gone out (no connect under way)
  bool secure = false;           // the current request is on https
  std::string url;               // the address asked for, for messages
  std::string current;           // the address of the current request (after redirects)
  Clock::time_point sentAt;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  call(HttpHandler& h, std::string u)
      : handler(h), secure(IsHttps(u)), url(u), current(std::move(u)) {}

  // A redirect is followed only when it keeps or raises the protocol's security. A relative
  // Location ("/x", "//host/x") keeps the scheme.
  bool redirect(std::string_view location) {
    std::string to = ResolveLocation(current, location);
    if (IsHttps(to)) {
      secure = true;
    } else if (base::StartsWithFoldASCII(to, "http:") && secure) {
      failure = InsecureRedirect(url, to);
      return false;
    }
    current = std::move(to);
    sent = false;  // the next request may open a new connection first
    return true;
  }

  bool deliver() {
    delivered = true;
    if (!handler.onResponse) return true;
    Status st = handler.onResponse(resp);
    if (!st) failure = std::move(st.error());
    return st.has_value();
  }

  // False aborts the transfer.
  bool header(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      ReadStatusLine(line, resp);
      inHead = true;
      return true;
    }
    if (!inHead) return true;  // trailers after a chunked body
    if (!line.empty()) {
      ReadHeaderLine(line, resp);
      return true;
    }
    inHead = false;
    if (resp.status >= 100 && resp.status < 200) {  // informational; the real head follows
      sentAt = Clock::now();
      return true;
    }
    awaitingHead = false;
    if (resp.status == 407) {
      failure = ProxyAsksForCredentials(url);
      return false;
    }
    // libcurl follows a redirect itself and the next request's head replaces this one. Should it
    // not follow after all, the body or the end of the transfer delivers the head.
    if (const std::optional<std::string> location = RedirectLocation(resp)) {
      return redirect(*location);
    }
    return deliver();
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    const size_t n = size * count;
    return static_cast<call*>(self)->header(std::string_view(data, n)) ? n : 0;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<call*>(self);
    const size_t n = size * count;
    if (c->failure || c->stopped) return 0;
    if (!c->delivered && !c->deliver()) return 0;
    if (n == 0 || !c->handler.onBody) return n;
    Status st = c->handler.onBody(std::string_view(data, n));
    if (st) return n;
    if (base::Is(st.error(), kErrStopBody)) {
      c->stopped = true;
    } else {
      c->failure = std::move(st.error());
    }
    return 0;
  }

  static int onPrereq(void* self, char*, char*, int, int) {
    auto* c = static_cast<call*>(self);
    c->awaitingHead = true;
    c->sent = true;
    c->sentAt = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

class curlClient final : public HttpClient {
 public:
  explicit curlClient(HttpClientOptions options)
      : options_(options), caBundle_(caBundleFromEnvironment()) {}
  ~curlClient() override = default;

  Status Get(const HttpRequest& req, HttpHandler& handler) override;

 private:
  std::unique_ptr<transfer> acquire(const std::string& origin);
  void release(const std::string& origin, std::unique_ptr<transfer> t);
  Status run(const HttpRequest& req, transfer& t, call& c);

  const HttpClientOptions options_;
  const std::string caBundle_;  // read once, when the client is made; empty: the system store
  shareCache cache_;  // outlives every transfer below
  base::Mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<transfer>>> idle_ GUARDED_BY(mu_);
};

std::unique_ptr<transfer> curlClient::acquire(const std::string& origin) {
  {
    base::MutexLock lock(mu_);
    auto it = idle_.find(origin);
    if (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<transfer> t = std::move(it->second.back());
      it->second.pop_back();
      return t;
    }
  }
  return std::make_unique<transfer>();
}

void curlClient::release(const std::string& origin, std::unique_ptr<transfer> t) {
  base::MutexLock lock(mu_);
  auto& idle = idle_[origin];
  if (static_cast<int>(idle.size()) < options_.maxIdleConnsPerHost) idle.push_back(std::move(t));
  // Otherwise t closes its connection here: the host already has enough idle ones.
}

Status curlClient::Get(const HttpRequest& req, HttpHandler& handler) {
  auto at = ParseAddress(req.url);
  if (!at) return std::unexpected(std::move(at.error()));
  globalInit();

  // The pool's key: a connection serves one scheme, host and port.
  const std::string origin = at->Origin();
  std::unique_ptr<transfer> t = acquire(origin);
  call c(handler, req.url);
  Status st = run(req, *t, c);
  release(origin, std::move(t));
  return st;
}

Status curlClient::run(const HttpRequest& req, transfer& t, call& c) {
  CURL* easy = t.easy;
  curl_easy_reset(easy);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  const auto addHeader = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  if (req.offset > 0) addHeader(fmt::format("Range: bytes={}-", req.offset));
  if (req.noCache) addHeader("Cache-Control: no-cache");

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, cache_.share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, never back to http; call::redirect says why, this is the second line of defence.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, c.secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, toMs(options_.tlsHandshakeTimeout));
  // libcurl counts the low-speed time in whole seconds.
  const long lowSpeedSeconds =
      req.lowSpeed.bytesPerSecond > 0
          ? static_cast<long>(std::max<int64_t>(
                1, std::chrono::ceil<std::chrono::seconds>(req.lowSpeed.time).count()))
          : 0;
  if (lowSpeedSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::min<int64_t>(req.lowSpeed.bytesPerSecond, LONG_MAX)));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
  }
  if (!caBundle_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle_.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, c.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &call::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &call::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &call::onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &c);

  const auto fail = [&](std::string_view why) -> Status {
    return std::unexpected(Failure(req.url, why));
  };

  if (CURLMcode mc = curl_multi_add_handle(t.multi, easy); mc != CURLM_OK) {
    return fail(curl_multi_strerror(mc));
  }
  std::optional<Status> aborted;
  {
    CURLM* multi = t.multi;
    std::stop_callback wake(req.ctx.Token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (req.ctx.Cancelled()) {
        aborted = std::unexpected(Cancelled(req.url));
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        aborted = fail(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;

      const Clock::time_point now = Clock::now();
      Clock::time_point wakeAt = now + kMaxPoll;
      if (c.awaitingHead) {
        const Clock::time_point limit = c.sentAt + options_.responseHeaderTimeout;
        if (now >= limit) {
          aborted = fail("timeout awaiting response headers");
          break;
        }
        wakeAt = std::min(wakeAt, limit);
      }
      const auto wait = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count());
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr); mc != CURLM_OK) {
        aborted = fail(curl_multi_strerror(mc));
        break;
      }
    }
  }
  CURLcode code = CURLE_OK;
  if (!aborted) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  // Removing a transfer that has not finished closes its connection, so a half-read response is
  // never mistaken for the start of the next one.
  curl_multi_remove_handle(t.multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (c.failure) return std::unexpected(std::move(*c.failure));
  if (c.stopped) return {};
  if (aborted) return *aborted;
  if (code != CURLE_OK) {
    const std::string_view detail =
        c.errbuf[0] != '\0' ? c.errbuf.data() : curl_easy_strerror(code);
    // A tunnel the proxy refused: its head never reaches the callbacks.
    long connectCode = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
        connectCode == 407) {
      return std::unexpected(ProxyAsksForCredentials(req.url));
    }
    if (certificateFailure(code)) return std::unexpected(UntrustedCertificate(req.url, detail));
    if (unreachable(easy, code)) return std::unexpected(Unreachable(req.url, detail));
    // Once the request is out, only the low-speed check times a transfer out: no overall limit
    // is set, and the response-header limit is enforced above.
    if (code == CURLE_OPERATION_TIMEDOUT && c.sent && lowSpeedSeconds > 0) {
      return std::unexpected(TooSlow(req.url, req.lowSpeed));
    }
    return fail(detail);
  }
  if (!c.delivered) {
    if (c.resp.status == 0) return fail("no response");
    if (!c.deliver()) return std::unexpected(std::move(*c.failure));
  }
  return {};
}

}  // namespace

const bool kHttpClientCapsIdleConnections = true;

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  globalInit();
  return std::make_shared<curlClient>(options);
}

}  // namespace http
