#include "patch/fetcher.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "patch/stall_timer.h"
#include "patch/store.h"

namespace patch {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Sits between the client's body pieces and the handler: every piece that brings bytes re-arms
// the stall timer and is counted, and waits for the rate limit if there is one, before the
// handler sees it.
struct stallReader {
  std::function<Status(std::string_view)>& w;  // the handler's write
  stallGuard& timer;
  std::function<void(int64_t)> onRead;
  http::rateLimit* rate = nullptr;
  const Context* ctx = nullptr;  // the request's, for the rate limit's wait

  Status Read(std::string_view piece) {
    if (!piece.empty()) {
      timer.rearm();
      if (onRead) onRead(static_cast<int64_t>(piece.size()));
      if (rate != nullptr) {
        if (Status s = rate->take(*ctx, static_cast<int64_t>(piece.size())); !s) return s;
        // Time spent waiting for the limit is not the server's silence.
        timer.rearm();
      }
    }
    return w ? w(piece) : Status{};
  }
};

}  // namespace

deadline deadline::after(std::chrono::nanoseconds span) {
  return deadline{Clock::now() + span, span};
}

std::chrono::nanoseconds retryAfter(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // A date instead of seconds is not worth a clock comparison: the doubling wait still applies.
  if (ec != std::errc() || end == value.data() || seconds <= 0) return {};
  return seconds >= kMaxBackoff / std::chrono::seconds(1) ? kMaxBackoff
                                                          : std::chrono::seconds(seconds);
}

std::chrono::nanoseconds backoffWait(std::chrono::nanoseconds backoff, int attempt) {
  std::chrono::nanoseconds wait = std::min(backoff, kMaxBackoff);
  for (int i = 0; i < attempt && wait < kMaxBackoff; ++i) {
    wait = wait > kMaxBackoff / 2 ? kMaxBackoff : wait * 2;
  }
  return wait;
}

namespace {

std::vector<std::string> baseAndMirrors(const std::string& base, std::vector<std::string> mirrors) {
  mirrors.insert(mirrors.begin(), base);
  return mirrors;
}

}  // namespace

fetcher::fetcher(std::string base_, http::HttpClient* client_, int retries_,
                 std::chrono::nanoseconds backoff_, std::chrono::nanoseconds stall_,
                 std::vector<std::string> mirrors)
    : base(std::move(base_)),
      client(client_),
      retries(retries_),
      backoff(backoff_),
      stall(stall_),
      bases(baseAndMirrors(base, std::move(mirrors))),
      timers_(std::make_unique<stallTimers>()) {}

fetcher::~fetcher() = default;

std::string fetcher::url(std::string_view key, size_t at) const {
  std::string_view b = bases.address(at);
  while (b.ends_with('/')) b.remove_suffix(1);
  std::string out;
  const std::string path = EscapeKey(key);
  out.reserve(b.size() + 1 + path.size());
  out.append(b).append("/").append(path);
  return out;
}

Status fetcher::get(const Context& ctx, std::string_view key, int64_t offset, bool noCache,
                    bodyHandler& handler, size_t at) {
  const bool object = key.starts_with("objects/");
  http::inflight::slot place;  // released after everything below: the request is over by then
  if (limiter != nullptr && object) {
    auto got = limiter->acquire(ctx);
    if (!got) return std::unexpected(std::move(got.error()));
    place = std::move(*got);
  }
  const Context child = ctx.Child();
  // Declared after child, so on return the timer stops first and the child is cancelled last.
  const base::ScopeGuard cancelChild([&child] { child.Cancel(); });
  stallGuard timer(*timers_, child, stall);

  stallReader body{handler.write, timer,
                   [this, object](int64_t n) {
                     bytes.fetch_add(n, std::memory_order_relaxed);
                     if (object) objBytes.fetch_add(n, std::memory_order_relaxed);
                     if (onBytes) onBytes(n);
                   },
                   object ? rate.get() : nullptr, &child};

  bool started = false;
  bool answered = false;  // a head arrived: what follows is not the connection's failure
  bool handlerFailed = false;
  http::HttpHandler h;
  h.onResponse = [&](const http::HttpResponse& resp) -> Status {
    answered = true;
    switch (resp.status) {
      case 200:
      case 206: {
        timer.rearm();
        if (handler.start) {
          Status st = handler.start(resp);
          if (!st) {
            handlerFailed = true;
            return st;
          }
        }
        started = true;
        return {};
      }
      case 401:
      case 403:
      case 404: {
        // The store does not serve the key (S3 answers 403 to a missing key): kNotFound, so a
        // caller can tell an absent object from a failed download.
        Error missing = Errorf("{}: {}", key, resp.statusText);
        missing.kind = base::ErrorKind::kNotFound;
        return std::unexpected(base::Fatal(std::move(missing)));
      }
      case 416:
        return std::unexpected(errRangeNotSatisfiable);
      case 429:
      case 503:
        place.overloaded(retryAfter(resp.Header("Retry-After")));
        return base::Fail("{}: {}", key, resp.statusText);
      default:
        return base::Fail("{}: {}", key, resp.statusText);
    }
  };
  h.onBody = [&](std::string_view piece) {
    Status st = body.Read(piece);
    if (!st && !base::Is(st.error(), http::kErrStopBody)) handlerFailed = true;
    return st;
  };

  http::HttpRequest req{url(key, at), offset, noCache, child, lowSpeed};
  Status st = client->Get(req, h);
  if (st && started) {
    place.succeeded();
  } else if (!st && !handlerFailed && !ctx.Cancelled() && (!answered || started) &&
             !base::Is(st.error(), http::kErrUnreachable)) {
    // The connection failed or stalled, before or during the body: under many requests at once
    // that is how an overloaded server or line shows it. A server that is not there is not busy.
    place.overloaded();
  }
  if (started && handler.finish) return handler.finish(std::move(st));
  return st;
}

Status fetcher::retry(const Context& ctx, std::string_view description,
                      const std::function<Status()>& attempt) {
  return retryUpTo(ctx, description, retries, attempt);
}

Status fetcher::retryUpTo(const Context& ctx, std::string_view description, int repeats,
                          const std::function<Status()>& attempt) {
  Error last;
  for (int i = 0; i <= repeats; ++i) {
    Status st = attempt();
    if (st) return {};
    last = std::move(st.error());
    if (base::HasKind(last, base::ErrorKind::kFatal) || ctx.Cancelled()) break;
    if (unreachableRetries >= 0 && i >= unreachableRetries &&
        base::Is(last, http::kErrUnreachable)) {
      break;
    }
    if (i < repeats) {
      if (Status s = sleep(ctx, i); !s) return s;
    }
  }
  return base::Fail("{}: {}", description, base::W(last));
}

Status fetcher::sleep(const Context& ctx, int attempt) const {
  return ctx.Wait(backoffWait(backoff, attempt));
}

Result<std::string> fetcher::getSmall(const Context& ctx, std::string_view key, int64_t limit,
                                      deadline by, size_t at) {
  std::string out;
  const auto max = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  // The deadline cancels a context of its own, so the request in flight or the wait between
  // attempts ends at that moment, and the caller's context stays untouched.
  const Context run = by.set() ? ctx.Child() : ctx;
  std::optional<deadlineGuard> guard;
  if (by.set()) guard.emplace(*timers_, run, by.at);
  const std::string description = fmt::format("download {}", key);
  // A base that is not the last one left gets one attempt: the caller goes on to the next.
  const int repeats = bases.last(at) ? retries : 0;
  Status st = retryUpTo(run, description, repeats, [&]() -> Status {
    out.clear();
    bodyHandler h;
    // Reading stops after limit + 1 bytes: enough to tell that the object is too large.
    h.write = [&](std::string_view piece) -> Status {
      out.append(piece.substr(0, max - out.size()));
      if (out.size() >= max) return std::unexpected(http::kErrStopBody);
      return {};
    };
    if (Status s = get(run, key, 0, true, h, at); !s) return s;
    if (static_cast<int64_t>(out.size()) > limit) {
      return std::unexpected(base::Fatal(Errorf("{} is larger than {} bytes", key, limit)));
    }
    return {};
  });
  if (!st && by.set() && run.Cancelled() && !ctx.Cancelled()) {
    return std::unexpected(Errorf("{}: {} (not complete within the {:g} s allowed)", description,
                                  base::W(http::kErrTooSlow),
                                  std::chrono::duration<double>(by.span).count()));
  }
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace patch
