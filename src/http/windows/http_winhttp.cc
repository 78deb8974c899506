// The default HttpClient on Windows, on WinHTTP. With errors_winhttp.cc, the only code that
// knows WinHTTP.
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
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "http/windows/errors_winhttp.h"
#include "http/failure.h"
#include "http/http_client.h"
#include "http/parse.h"
#include "http/speed_window.h"
#include "platform/windows/text.h"

namespace http {
namespace {

using base::Status;
using platform::win::Narrow;
using platform::win::Wide;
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

constexpr std::string_view kConnectTimeLimit = "timeout connecting to the server";
constexpr std::string_view kHeadTimeLimit = "timeout awaiting response headers";
constexpr std::string_view kBodyTimeLimit = "timeout reading the body";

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
  bool done = false;                                // the step started last has completed
  DWORD error = 0;                                  // its error, 0 on success
  DWORD bytes = 0;                                  // data available or bytes read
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

// --- one request -------------------------------------------------------------------------

// How a wait for a step ended.
enum class waited { kDone, kCancelled, kTimeLimit, kHeadTimeLimit, kTooSlow };

// One request on one connection, in its three steps: send it, receive the response head, read
// the body. Runs on the thread that called Get; shares state with WinHTTP's callback.
class exchange {
 public:
  exchange(const HttpRequest& req, const HttpClientOptions& options, HINTERNET request,
           std::shared_ptr<completion> state, DWORD_PTR context)
      : req_(req),
        options_(options),
        request_(request),
        state_(std::move(state)),
        context_(context),
        token_(req.ctx.Token()),
        wakeOnCancel_(token_, waker{state_.get()}),
        speed_(req.lowSpeed),
        start_(Clock::now()) {}
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  // Name lookup, connect, TLS handshake and the request itself, with headers (CRLF-ended lines).
  [[nodiscard]] Status send(const std::wstring& headers);
  // Waits for the final response's head and reads it into resp.
  [[nodiscard]] Status receiveHead(HttpResponse& resp);
  // Feeds the body of resp to handler until it ends, handler stops it or a step fails.
  [[nodiscard]] Status readBody(const HttpResponse& resp, HttpHandler& handler);

 private:
  // A cancel wakes the step being waited for at once.
  struct waker {
    completion* c;
    void operator()() const { c->wake(); }
  };

  // Starts a step (begin) and waits for it, until deadlineOf() when that gives a time; a step
  // refused at the start reports its error at once.
  template <typename Begin, typename DeadlineOf>
  waited step(Begin begin, DeadlineOf deadlineOf);
  // The time limit of the steps up to the response head: the connection's (lookup, connect, TLS
  // handshake) until the request is out, then the response head's.
  std::optional<Clock::time_point> headDeadline() const;
  // What a step that ended as w means: success, its error, or the time limit, cancel or
  // low-speed failure that ended the wait (timeLimit names the step's own time limit).
  Status outcome(waited w, std::string_view timeLimit);

  const HttpRequest& req_;
  const HttpClientOptions& options_;
  const HINTERNET request_;
  const std::shared_ptr<completion> state_;
  const DWORD_PTR context_;
  const std::stop_token token_;
  const std::stop_callback<waker> wakeOnCancel_;
  speedWindow speed_;
  bool speedStarted_ = false;
  const Clock::time_point start_;
};

template <typename Begin, typename DeadlineOf>
waited exchange::step(Begin begin, DeadlineOf deadlineOf) {
  {
    std::lock_guard lock(state_->mu);
    state_->done = false;
    state_->error = 0;
    state_->bytes = 0;
  }
  if (!begin()) {
    state_->finish(GetLastError(), 0);
    return waited::kDone;
  }
  std::unique_lock lock(state_->mu);
  for (;;) {
    const std::optional<Clock::time_point> deadline = deadlineOf();
    Clock::time_point wakeAt = Clock::now() + kMaxWait;
    if (deadline) wakeAt = std::min(wakeAt, *deadline);
    const bool sent = state_->sentAt.has_value();
    // Also wakes when the request goes out, which moves the deadline.
    if (state_->waitUntil(token_, wakeAt,
                          [&] { return state_->done || state_->sentAt.has_value() != sent; })) {
      if (state_->done) return waited::kDone;
      continue;
    }
    if (token_.stop_requested()) return waited::kCancelled;
    // The low-speed limit counts from the moment the request went out.
    if (state_->sentAt && !speedStarted_) {
      speed_.start(*state_->sentAt);
      speedStarted_ = true;
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      return state_->sentAt ? waited::kHeadTimeLimit : waited::kTimeLimit;
    }
    if (speed_.tooSlow(now)) return waited::kTooSlow;
  }
}

std::optional<Clock::time_point> exchange::headDeadline() const {
  if (!state_->sentAt) return start_ + options_.tlsHandshakeTimeout;
  return *state_->sentAt + options_.responseHeaderTimeout;
}

Status exchange::outcome(waited w, std::string_view timeLimit) {
  switch (w) {
    case waited::kDone:
      break;
    case waited::kCancelled:
      return std::unexpected(Cancelled(req_.url));
    case waited::kTimeLimit:
      return std::unexpected(Failure(req_.url, timeLimit));
    case waited::kHeadTimeLimit:
      return std::unexpected(Failure(req_.url, kHeadTimeLimit));
    case waited::kTooSlow:
      return std::unexpected(TooSlow(req_.url, req_.lowSpeed));
  }
  if (state_->error == 0) return {};
  DWORD flags = 0;
  {
    std::lock_guard lock(state_->mu);
    flags = state_->secureFlags;
  }
  return std::unexpected(stepFailure(req_.url, state_->error, flags));
}

Status exchange::send(const std::wstring& headers) {
  const waited w = step(
      [&] {
        return WinHttpSendRequest(
            request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, context_);
      },
      [this] { return headDeadline(); });
  if (Status st = outcome(w, kConnectTimeLimit); !st) return st;
  std::lock_guard lock(state_->mu);
  if (!state_->sentAt) state_->sentAt = Clock::now();
  if (!speedStarted_) speed_.start(*state_->sentAt);
  speedStarted_ = true;
  return {};
}

Status exchange::receiveHead(HttpResponse& resp) {
  const waited w = step([&] { return WinHttpReceiveResponse(request_, nullptr); },
                        [this] { return headDeadline(); });
  if (Status st = outcome(w, kHeadTimeLimit); !st) return st;
  const auto fail = [&]() -> Status {
    return std::unexpected(Failure(req_.url, errorText(GetLastError())));
  };
  DWORD code = 0;
  DWORD size = sizeof code;
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail();
  }
  DWORD bytes = 0;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return fail();
  }
  raw.resize(bytes / sizeof(wchar_t));
  resp = ParseHead(Narrow(raw));
  // The number WinHTTP read is the status, whatever the first line says.
  if (resp.status != static_cast<int>(code)) {
    resp.status = static_cast<int>(code);
    resp.statusText = fmt::format("{} {}", code, StatusReason(resp.status));
  }
  // Also the answer to a tunnel (CONNECT) the proxy refused.
  if (resp.status == 407) return std::unexpected(ProxyAsksForCredentials(req_.url));
  return {};
}

Status exchange::readBody(const HttpResponse& resp, HttpHandler& handler) {
  // WinHttpReadData completes only once its buffer is full or the body has ended, so a read
  // larger than what arrives soon holds back the bytes it already has: the low-speed limit and
  // the engine's stall timer would not see them. So a read takes what WinHTTP says is there;
  // while reads complete quickly, the next one asks for twice as much without asking first, up
  // to kBufferSize; a read that had to wait goes back to asking. A fast download thus moves in
  // large pieces at one step each, a slow one in what has arrived. Each request starts by asking:
  // the last one's pace says nothing about how fast this body comes (a server may hold one object
  // back and send the next at once).
  const std::optional<int64_t> expected = ContentLength(resp);
  const DWORD bufferSize =
      expected ? static_cast<DWORD>(std::clamp<int64_t>(*expected, 1, kBufferSize)) : kBufferSize;
  state_->buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  char* const buffer = state_->buffer.get();
  const auto noDeadline = []() -> std::optional<Clock::time_point> { return std::nullopt; };
  int64_t received = 0;
  DWORD pace = 0;  // the next read's size without asking first; 0: ask
  // With a known length, the body ends with its last byte: no step is spent on learning that.
  while (!expected || received < *expected) {
    DWORD want = pace;
    if (want == 0) {
      const waited w =
          step([&] { return WinHttpQueryDataAvailable(request_, nullptr); }, noDeadline);
      if (Status st = outcome(w, kBodyTimeLimit); !st) return st;
      if (state_->bytes == 0) break;
      want = state_->bytes;
    }
    want = std::min(want, bufferSize);
    if (expected) want = static_cast<DWORD>(std::min<int64_t>(want, *expected - received));
    const Clock::time_point readStart = Clock::now();
    const waited w =
        step([&] { return WinHttpReadData(request_, buffer, want, nullptr); }, noDeadline);
    if (Status st = outcome(w, kBodyTimeLimit); !st) return st;
    const DWORD got = state_->bytes;
    if (got == 0) break;
    received += got;
    const Clock::time_point now = Clock::now();
    pace = got == want && now - readStart < kQuickRead
               ? std::min(2 * std::max(pace, got), kBufferSize)
               : 0;
    speed_.add(now, got);
    if (handler.onBody) {
      Status st = handler.onBody(std::string_view(buffer, got));
      if (!st) {
        if (base::Is(st.error(), kErrStopBody)) return {};
        return st;
      }
    }
    if (req_.ctx.Cancelled()) return std::unexpected(Cancelled(req_.url));
    if (speed_.tooSlow(now)) return std::unexpected(TooSlow(req_.url, req_.lowSpeed));
  }
  // A connection closed before the announced length is a failure, not the end of the body.
  if (expected && received < *expected) {
    return std::unexpected(
        Failure(req_.url, fmt::format("the connection closed after {} of {} bytes of the body",
                                      received, *expected)));
  }
  return {};
}

// --- the client ---------------------------------------------------------------------------

class winhttpClient final : public HttpClient {
 public:
  winhttpClient(HttpClientOptions options, HINTERNET session, DWORD openError)
      : options_(options), session_(session), openError_(openError) {}

  Status Get(const HttpRequest& req, HttpHandler& handler) override;

 private:
  // One request to one address; sets location when the answer is a redirect to follow.
  Status once(const HttpRequest& req, const Address& at, HttpHandler& handler,
              std::optional<std::string>& location);

  const HttpClientOptions options_;
  handle session_;
  const DWORD openError_;  // why WinHttpOpen failed, when session_ is null
};

Status winhttpClient::Get(const HttpRequest& req, HttpHandler& handler) {
  if (!session_) {
    if (auto at = ParseAddress(req.url); !at) return std::unexpected(std::move(at.error()));
    return base::Fail("GET {}: WinHTTP could not start ({})", req.url, errorText(openError_));
  }
  std::string url = req.url;
  bool secure = IsHttps(url);
  for (int redirects = 0;; ++redirects) {
    auto at = ParseAddress(url);
    if (!at) {
      if (redirects == 0) return std::unexpected(std::move(at.error()));
      return base::Fail("GET {}: redirect to an address that does not parse ({})", req.url, url);
    }
    if (secure && !at->secure) return std::unexpected(InsecureRedirect(req.url, url));
    secure = at->secure;
    std::optional<std::string> location;
    Status st = once(req, *at, handler, location);
    if (!st || !location) return st;
    if (redirects == kMaxRedirects) {
      return base::Fail("GET {}: more than {} redirects", req.url, kMaxRedirects);
    }
    url = ResolveLocation(url, *location);
  }
}

Status winhttpClient::once(const HttpRequest& req, const Address& at, HttpHandler& handler,
                           std::optional<std::string>& location) {
  const auto fail = [&]() -> Status {
    return std::unexpected(Failure(req.url, errorText(GetLastError())));
  };
  if (req.ctx.Cancelled()) return std::unexpected(Cancelled(req.url));

  handle connection(WinHttpConnect(session_.get(), Wide(at.host).c_str(), at.port, 0));
  if (!connection) return fail();
  handle request(WinHttpOpenRequest(connection.get(), L"GET", Wide(at.target).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    at.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail();

  auto state = std::make_shared<completion>();
  // The callback's own reference, dropped at WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING.
  auto* ref = new completionRef(state);
  const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE,
                        const_cast<DWORD_PTR*>(&context), sizeof context)) {
    delete ref;
    return fail();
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
  if (req.offset > 0) headers += Wide(fmt::format("Range: bytes={}-\r\n", req.offset));
  if (req.noCache) headers += L"Cache-Control: no-cache\r\n";

  exchange x(req, options_, request.get(), std::move(state), context);
  if (Status st = x.send(headers); !st) return st;
  HttpResponse resp;
  if (Status st = x.receiveHead(resp); !st) return st;
  if (std::optional<std::string> to = RedirectLocation(resp)) {
    location = std::move(to);
    return {};
  }
  if (handler.onResponse) {
    if (Status st = handler.onResponse(resp); !st) return st;
  }
  return x.readBody(resp, handler);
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
