// The default HttpClient on Windows, on WinHTTP. The only file that knows WinHTTP.
//
// WinHTTP runs in asynchronous mode: each step of a request (send, response head, data
// available, read) is started here and completes in WinHTTP's callback, while the calling thread
// waits for that completion, for its context to be cancelled, or for a time limit. On a cancel
// or a time limit the request handle is closed and Get returns at once; it never waits for
// WinHTTP to give the step up (wine, for one, lets a step run on until its own timeout). What a
// late completion needs (the step's buffer) lives in a record that the callback keeps alive
// until WinHTTP reports the handle closed.
//
// WinHTTP keeps its own pool of keep-alive connections per session and server; redirects are
// followed here, not by WinHTTP, so that a redirect from https to http is refused before anything
// is sent to the http address, the same way on every system.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "http/http_client.h"

namespace http {
namespace {

using base::Error;
using base::Errorf;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// The largest body read. Each completed step costs a few context switches (under wine, several
// round trips to the wine server), so pieces of a fast download should be this large.
constexpr DWORD kBufferSize = 256 * 1024;
// A read that completes within this time kept up with the line: the next may be twice as large
// and still hold back what has arrived for about as long.
constexpr std::chrono::milliseconds kQuickRead(50);
// The longest wait between two looks at the low-speed limit.
constexpr std::chrono::milliseconds kMaxWait(250);
// WinHTTP's own limit on a step that has no limit here (a body read): only a backstop, since the
// engine's stall watchdog and the low-speed limit act long before. It also bounds how long a
// cancelled step may keep its connection under wine.
constexpr DWORD kBackstopMs = 120'000;

// --- text ---------------------------------------------------------------------------------

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  }
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// WinHTTP's error codes in words: FormatMessage has no text for them on every system (wine has
// none), and a player needs to read what went wrong.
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
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the certificate did not verify";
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

// A name that does not resolve, or a connection refused (a connection attempt that times out
// gives ERROR_WINHTTP_TIMEOUT: a server too busy to accept looks the same).
bool unreachableCode(DWORD code) {
  return code == ERROR_WINHTTP_NAME_NOT_RESOLVED || code == ERROR_WINHTTP_CANNOT_CONNECT ||
         code == WSAECONNREFUSED;
}

// The error codes and secure-failure flags that mean the server's certificate did not verify.
// A TLS set-up that fails without saying why counts too: wine's WinHTTP reports an untrusted
// certificate that way, and repeating a failed handshake does not help either.
bool certificateCode(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE:
      return true;
    default:
      return false;
  }
}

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
  return "the certificate is not valid";
}

constexpr DWORD kCertificateFlags =
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;

// --- addresses ----------------------------------------------------------------------------

struct address {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

// Only http and https, with a host; what WinHttpCrackUrl lets through beyond that (an unclosed
// IPv6 bracket, say) is refused here.
base::Result<address> parseAddress(const std::string& url) {
  const auto bad = [&](std::string_view why) -> base::Result<address> {
    return std::unexpected(base::Fatal(Errorf("GET {}: {}", url, why)));
  };
  if (!startsWithFold(url, "http://") && !startsWithFold(url, "https://")) {
    return bad("the address's scheme is neither http nor https");
  }
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return bad(errorText(GetLastError()));
  }
  address a;
  a.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  a.port = parts.nPort;
  a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (a.path.empty()) a.path = L"/";
  const bool opens = a.host.find(L'[') != std::wstring::npos;
  const bool closes = a.host.find(L']') != std::wstring::npos;
  if (a.host.empty() || opens != closes) return bad("the address has no valid host");
  // WinHttpConnect takes an IPv6 address without its brackets.
  if (opens) a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

// The address a Location header leads to from base: absolute, scheme-relative ("//host/x"),
// absolute path ("/x") or relative to base's folder.
std::string resolveLocation(const std::string& base, std::string_view location) {
  location = trim(location);
  const size_t colon = location.find(':');
  const size_t slash = location.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return std::string(location);
  }
  const size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return std::string(location);
  if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + std::string(location);
  const size_t pathStart = base.find('/', schemeEnd + 3);
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string folder = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  folder = folder.substr(0, folder.find_first_of("?#"));
  folder = folder.substr(0, folder.rfind('/') + 1);
  return origin + folder + std::string(location);
}

// --- handles and completions --------------------------------------------------------------

struct handleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using handle = std::unique_ptr<void, handleCloser>;

// The system's slim lock, usable with std::lock_guard and std::unique_lock. Each step of a
// request hands over between WinHTTP's thread and the waiting one: with the system's own lock and
// condition variable that costs no kernel object (under wine: no round trip to the wine server,
// where the C++ runtime's condition variable waits on and releases a semaphore at each step).
struct slimLock {
  SRWLOCK l = SRWLOCK_INIT;
  void lock() { AcquireSRWLockExclusive(&l); }
  void unlock() { ReleaseSRWLockExclusive(&l); }
};

// What WinHTTP's callback reports for one request handle. Shared by the waiting thread and the
// callback; the callback's share ends when WinHTTP closes the handle.
struct completion {
  slimLock mu;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;  // signalled under mu's protection of the fields
  bool done = false;      // the step started last has completed
  DWORD error = 0;        // its error, 0 on success
  DWORD bytes = 0;        // data available or bytes read
  DWORD secureFlags = 0;  // what WINHTTP_CALLBACK_STATUS_SECURE_FAILURE said
  // When the request went out. The send step may complete much later: wine completes it only
  // once the response head has arrived.
  std::optional<Clock::time_point> sentAt;
  // The read buffer, sized when the body starts: a read may complete after Get gave up on it.
  std::unique_ptr<char[]> buffer;

  void finish(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = err;
      bytes = n;
    }
    WakeAllConditionVariable(&cv);
  }

  // Wakes the waiting thread to look at its stop token.
  void wake() {
    { std::lock_guard lock(mu); }
    WakeAllConditionVariable(&cv);
  }

  // Waits, mu held, until pred() holds, stop is requested or until passes; returns pred().
  template <typename Pred>
  bool waitUntil(const std::stop_token& stop, Clock::time_point until, Pred pred) {
    for (;;) {
      if (pred()) return true;
      if (stop.stop_requested()) return false;
      const Clock::time_point now = Clock::now();
      if (now >= until) return false;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      SleepConditionVariableSRW(&cv, &mu.l, static_cast<DWORD>(std::min<int64_t>(ms, 60'000)), 0);
    }
  }
};

// The callback's reference to a request's completion record, freed when the handle closes.
using completionRef = std::shared_ptr<completion>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* ref = reinterpret_cast<completionRef*>(context);
  if (ref == nullptr) return;
  completion& c = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      c.finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      c.finish(0, infoLength >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c.finish(0, infoLength);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      c.finish(result != nullptr && result->dwError != 0 ? result->dwError
                                                         : ERROR_WINHTTP_INTERNAL_ERROR,
               0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: {
      {
        std::lock_guard lock(c.mu);
        if (!c.sentAt) c.sentAt = Clock::now();
      }
      WakeAllConditionVariable(&c.cv);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(c.mu);
      if (info != nullptr && infoLength >= sizeof(DWORD))
        c.secureFlags |= *static_cast<DWORD*>(info);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;
      break;
    default:
      break;
  }
}

// --- the client ---------------------------------------------------------------------------

// Bytes that arrived over the last LowSpeed::time, to tell a slow but steady transfer from a
// trickle.
class speedWindow {
 public:
  explicit speedWindow(LowSpeed limit) : limit_(limit) {}

  void start(Clock::time_point now) {
    samples_.clear();
    samples_.push_back({now, total_});
  }
  void add(Clock::time_point now, int64_t n) {
    total_ += n;
    samples_.push_back({now, total_});
  }
  // True once a whole window has passed with fewer bytes than the limit asks for.
  bool tooSlow(Clock::time_point now) {
    if (limit_.bytesPerSecond <= 0 || samples_.empty()) return false;
    const Clock::time_point from = now - limit_.time;
    if (samples_.front().at > from) return false;  // not a whole window yet
    while (samples_.size() > 1 && samples_[1].at <= from) samples_.pop_front();
    const double seconds = std::chrono::duration<double>(limit_.time).count();
    return static_cast<double>(total_ - samples_.front().total) <
           static_cast<double>(limit_.bytesPerSecond) * seconds;
  }

 private:
  struct sample {
    Clock::time_point at;
    int64_t total;
  };
  LowSpeed limit_;
  int64_t total_ = 0;
  std::deque<sample> samples_;
};

class winhttpClient final : public HttpClient {
 public:
  winhttpClient(HttpClientOptions options, HINTERNET session, DWORD openError)
      : options_(options), session_(session), openError_(openError) {}

  Status Get(const HttpRequest& req, HttpHandler& handler) override;

 private:
  // One request on one address; sets location when the answer is a redirect to follow.
  Status once(const HttpRequest& req, const address& at, HttpHandler& handler,
              std::optional<std::string>& location);

  const HttpClientOptions options_;
  handle session_;
  const DWORD openError_;  // why WinHttpOpen failed, when session_ is null
};

// How a wait for a step ended.
enum class waited { kDone, kCancelled, kTimeLimit, kHeadTimeLimit, kTooSlow };

Status winhttpClient::Get(const HttpRequest& req, HttpHandler& handler) {
  if (!session_) {
    if (auto at = parseAddress(req.url); !at) return std::unexpected(std::move(at.error()));
    return base::Fail("GET {}: WinHTTP could not start ({})", req.url, errorText(openError_));
  }
  std::string url = req.url;
  bool secure = startsWithFold(url, "https:");
  for (int redirects = 0;; ++redirects) {
    auto at = parseAddress(url);
    if (!at) {
      if (redirects == 0) return std::unexpected(std::move(at.error()));
      return base::Fail("GET {}: redirect to an address that does not parse ({})", req.url, url);
    }
    if (secure && !at->secure) {
      return std::unexpected(
          Errorf("GET {}: {} (to {})", req.url, base::W(kErrInsecureRedirect), url));
    }
    secure = at->secure;
    std::optional<std::string> location;
    Status st = once(req, *at, handler, location);
    if (!st || !location) return st;
    if (redirects == kMaxRedirects) {
      return base::Fail("GET {}: more than {} redirects", req.url, kMaxRedirects);
    }
    url = resolveLocation(url, *location);
  }
}

Status winhttpClient::once(const HttpRequest& req, const address& at, HttpHandler& handler,
                           std::optional<std::string>& location) {
  const auto fail = [&](std::string_view why) -> Status {
    return base::Fail("GET {}: {}", req.url, why);
  };
  const auto cancelled = [&]() -> Status {
    return std::unexpected(Errorf("GET {}: {}", req.url, base::W(base::kErrCancelled)));
  };
  if (req.ctx.Cancelled()) return cancelled();

  handle connection(WinHttpConnect(session_.get(), at.host.c_str(), at.port, 0));
  if (!connection) return fail(errorText(GetLastError()));
  handle request(WinHttpOpenRequest(connection.get(), L"GET", at.path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    at.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail(errorText(GetLastError()));

  auto state = std::make_shared<completion>();
  // The callback's own reference, dropped at WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING.
  auto* ref = new completionRef(state);
  const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE,
                        const_cast<DWORD_PTR*>(&context), sizeof context)) {
    delete ref;
    return fail(errorText(GetLastError()));
  }
  // Redirects are followed by Get, which checks each one first.
  DWORD feature = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
  // The time limits are kept here; WinHTTP's are only a backstop for a step given up on.
  DWORD backstop = kBackstopMs;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &backstop,
                   sizeof backstop);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &backstop, sizeof backstop);

  std::wstring headers;
  if (req.offset > 0) headers += widen(fmt::format("Range: bytes={}-\r\n", req.offset));
  if (req.noCache) headers += L"Cache-Control: no-cache\r\n";

  const std::stop_token token = req.ctx.Token();
  // A cancel wakes the step being waited for at once.
  const std::stop_callback wakeOnCancel(token, [c = state.get()] { c->wake(); });
  speedWindow speed(req.lowSpeed);
  bool speedStarted = false;
  // The time limit of the steps up to the response head: the connection's (lookup, connect, TLS
  // handshake) until the request is out, then the response head's.
  const Clock::time_point start = Clock::now();
  const auto headDeadline = [&]() -> std::optional<Clock::time_point> {
    if (!state->sentAt) return start + options_.tlsHandshakeTimeout;
    return *state->sentAt + options_.responseHeaderTimeout;
  };
  const auto noDeadline = []() -> std::optional<Clock::time_point> { return std::nullopt; };
  // Starts a step and waits for it; a step refused at the start reports its error at once.
  const auto step = [&](auto&& begin, auto&& deadlineOf) -> waited {
    {
      std::lock_guard lock(state->mu);
      state->done = false;
      state->error = 0;
      state->bytes = 0;
    }
    if (!begin()) {
      state->finish(GetLastError(), 0);
      return waited::kDone;
    }
    std::unique_lock lock(state->mu);
    for (;;) {
      const std::optional<Clock::time_point> deadline = deadlineOf();
      Clock::time_point wakeAt = Clock::now() + kMaxWait;
      if (deadline) wakeAt = std::min(wakeAt, *deadline);
      const bool sent = state->sentAt.has_value();
      // Also wakes when the request goes out, which moves the deadline.
      if (state->waitUntil(token, wakeAt,
                           [&] { return state->done || state->sentAt.has_value() != sent; })) {
        if (state->done) return waited::kDone;
        continue;
      }
      if (token.stop_requested()) return waited::kCancelled;
      // The low-speed limit counts from the moment the request went out.
      if (state->sentAt && !speedStarted) {
        speed.start(*state->sentAt);
        speedStarted = true;
      }
      const Clock::time_point now = Clock::now();
      if (deadline && now >= *deadline) {
        return state->sentAt ? waited::kHeadTimeLimit : waited::kTimeLimit;
      }
      if (speed.tooSlow(now)) return waited::kTooSlow;
    }
  };
  const auto tooSlow = [&]() -> Status {
    const int64_t seconds = std::chrono::ceil<std::chrono::seconds>(req.lowSpeed.time).count();
    return std::unexpected(Errorf("GET {}: {} (less than {} bytes/s for {} s)", req.url,
                                  base::W(kErrTooSlow), req.lowSpeed.bytesPerSecond, seconds));
  };
  const auto stepError = [&]() -> Status {
    const DWORD code = state->error;
    DWORD flags = 0;
    {
      std::lock_guard lock(state->mu);
      flags = state->secureFlags;
    }
    if ((flags & kCertificateFlags) != 0 || certificateCode(code)) {
      const std::string detail =
          (flags & kCertificateFlags) != 0 ? secureFailureText(flags) : errorText(code);
      return std::unexpected(Errorf("GET {}: {} ({})", req.url, base::W(kErrCertificate), detail));
    }
    if (unreachableCode(code)) {
      return std::unexpected(
          Errorf("GET {}: {} ({})", req.url, base::W(kErrUnreachable), errorText(code)));
    }
    return fail(errorText(code));
  };

  // Send: name lookup, connect, TLS handshake and the request itself.
  switch (step(
      [&] {
        return WinHttpSendRequest(
            request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, context);
      },
      headDeadline)) {
    case waited::kDone:
      break;
    case waited::kCancelled:
      return cancelled();
    case waited::kTimeLimit:
      return fail("timeout connecting to the server");
    case waited::kHeadTimeLimit:
      return fail("timeout awaiting response headers");
    case waited::kTooSlow:
      return tooSlow();
  }
  if (state->error != 0) return stepError();
  {
    std::lock_guard lock(state->mu);
    if (!state->sentAt) state->sentAt = Clock::now();
    if (!speedStarted) speed.start(*state->sentAt);
    speedStarted = true;
  }

  // The response head.
  switch (step([&] { return WinHttpReceiveResponse(request.get(), nullptr); }, headDeadline)) {
    case waited::kDone:
      break;
    case waited::kCancelled:
      return cancelled();
    case waited::kTimeLimit:
    case waited::kHeadTimeLimit:
      return fail("timeout awaiting response headers");
    case waited::kTooSlow:
      return tooSlow();
  }
  if (state->error != 0) return stepError();

  HttpResponse resp;
  {
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(errorText(GetLastError()));
    }
    resp.status = static_cast<int>(code);
    DWORD bytes = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
      return fail(errorText(GetLastError()));
    }
    raw.resize(bytes / sizeof(wchar_t));
    const std::string head = narrow(raw);
    // The first line is the status line: "HTTP/1.1 503 Service Unavailable". HTTP/2 sends no
    // reason phrase, so the standard one fills in for it.
    size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = std::string_view(head).substr(0, lineEnd);
    std::string_view reason;
    if (const size_t sp = statusLine.find(' '); sp != std::string_view::npos) {
      const std::string_view rest = trim(statusLine.substr(sp + 1));
      if (rest.size() > 3) reason = trim(rest.substr(3));
    }
    if (reason.empty()) reason = StatusReason(resp.status);
    resp.statusText = fmt::format("{} {}", resp.status, reason);
    while (lineEnd != std::string::npos) {
      const size_t from = lineEnd + 2;
      lineEnd = head.find("\r\n", from);
      const std::string_view line = std::string_view(head).substr(
          from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
      if (line.empty()) continue;
      if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
        if (!resp.headers.empty()) {
          resp.headers.back().second += ' ';
          resp.headers.back().second += trim(line);
        }
        continue;
      }
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
    }
  }

  if (resp.status >= 300 && resp.status < 400 && resp.status != 304 &&
      !resp.Header("Location").empty()) {
    location = resp.Header("Location");
    return {};
  }

  if (handler.onResponse) {
    if (Status st = handler.onResponse(resp); !st) return st;
  }

  // The body. WinHttpReadData completes only once its buffer is full or the body has ended, so a
  // read larger than what arrives soon holds back the bytes it already has: the low-speed limit
  // and the engine's stall timer would not see them. So a read takes what WinHTTP says is there;
  // while reads complete quickly, the next one asks for twice as much without asking first, up
  // to kBufferSize; a read that had to wait goes back to asking. A fast download thus moves in
  // large pieces at one step each, a slow one in what has arrived. Each request starts by asking:
  // the last one's pace says nothing about how fast this body comes (a server may hold one object
  // back and send the next at once).
  int64_t expected = -1;
  if (const std::string length = resp.Header("Content-Length"); !length.empty()) {
    int64_t n = 0;
    const auto r = std::from_chars(length.data(), length.data() + length.size(), n);
    if (r.ec == std::errc() && r.ptr == length.data() + length.size()) expected = n;
  }
  const DWORD bufferSize = expected >= 0
                               ? static_cast<DWORD>(std::clamp<int64_t>(expected, 1, kBufferSize))
                               : kBufferSize;
  state->buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  char* const buffer = state->buffer.get();
  const auto bodyWait = [&](waited w) -> std::optional<Status> {
    switch (w) {
      case waited::kDone:
        if (state->error != 0) return stepError();
        return std::nullopt;
      case waited::kCancelled:
        return cancelled();
      case waited::kTimeLimit:
      case waited::kHeadTimeLimit:
        return fail("timeout reading the body");
      case waited::kTooSlow:
        return tooSlow();
    }
    return fail("timeout reading the body");
  };
  int64_t received = 0;
  DWORD pace = 0;  // the next read's size without asking first; 0: ask
  // With a known length, the body ends with its last byte: no step is spent on learning that.
  while (expected < 0 || received < expected) {
    DWORD want = pace;
    if (want == 0) {
      if (auto st = bodyWait(step([&] { return WinHttpQueryDataAvailable(request.get(), nullptr); },
                                  noDeadline))) {
        return *st;
      }
      if (state->bytes == 0) break;
      want = state->bytes;
    }
    want = std::min(want, bufferSize);
    if (expected >= 0) want = static_cast<DWORD>(std::min<int64_t>(want, expected - received));
    const Clock::time_point readStart = Clock::now();
    if (auto st = bodyWait(step(
            [&] { return WinHttpReadData(request.get(), buffer, want, nullptr); }, noDeadline))) {
      return *st;
    }
    const DWORD got = state->bytes;
    if (got == 0) break;
    received += got;
    const Clock::time_point now = Clock::now();
    pace = got == want && now - readStart < kQuickRead
               ? std::min(2 * std::max(pace, got), kBufferSize)
               : 0;
    speed.add(now, got);
    if (handler.onBody) {
      Status st = handler.onBody(std::string_view(buffer, got));
      if (!st) {
        if (base::Is(st.error(), kErrStopBody)) return {};
        return st;
      }
    }
    if (req.ctx.Cancelled()) return cancelled();
    if (speed.tooSlow(now)) return tooSlow();
  }
  // A connection closed before the announced length is a failure, not the end of the body.
  if (expected >= 0 && received < expected) {
    return fail(
        fmt::format("the connection closed after {} of {} bytes of the body", received, expected));
  }
  return {};
}

}  // namespace

const bool kHttpClientCapsIdleConnections = false;

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  // The system's proxy settings (Windows 8.1 and later, with automatic configuration); older
  // systems and wine fall back to the configured default proxy.
  DWORD openError = 0;
  HINTERNET session =
      WinHttpOpen(L"RoDizudizi", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) {
    session = WinHttpOpen(L"RoDizudizi", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (session == nullptr) {
    openError = GetLastError();
  } else {
    // HTTP/2 where the system offers it (Windows 10 1607 and later); refused elsewhere.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    // The engine limits its connections itself.
    DWORD conns = 64;
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof conns);
    const int connectMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(options.tlsHandshakeTimeout).count(), 1,
        kBackstopMs));
    WinHttpSetTimeouts(session, connectMs, connectMs, static_cast<int>(kBackstopMs),
                       static_cast<int>(kBackstopMs));
    WinHttpSetStatusCallback(
        session, &onStatus,
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
            WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES,
        0);
  }
  return std::make_shared<winhttpClient>(options, session, openError);
}

}  // namespace http
