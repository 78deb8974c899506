#include "patch/fetcher.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace patch {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

// Reads the file at path from its start, at most limit bytes, and hands them to use in pieces of
// at most kChunkPiece bytes. Gives the number of bytes read, or the first error of the read or of
// use.
Result<int64_t> readPieces(std::string_view path, int64_t limit, const chunkSink& use) {
  auto file = platform::Open(path, platform::OpenMode::kRead);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto bufSize = static_cast<size_t>(std::clamp<int64_t>(limit, 1, kChunkPiece));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  int64_t got = 0;
  while (got < limit) {
    const auto want = static_cast<size_t>(std::min<int64_t>(limit - got, kChunkPiece));
    auto read = file->Read(std::span(buf.get(), want));
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == 0) break;
    if (Status s = use(std::string_view(buf.get(), *read), got); !s) {
      return std::unexpected(std::move(s.error()));
    }
    got += static_cast<int64_t>(*read);
  }
  return got;
}

}  // namespace

// Receive buffers kept between chunk calls, so that a chunk lands in memory that is mapped
// already instead of in fresh pages, each of which would fault on its first byte. It holds at most
// as many buffers as leases were out at once, each as large as the largest chunk held in it (at
// most kChunkInMemory + 1 bytes). Any thread.
class bufferPool {
 public:
  // An empty buffer for one call, given back to the pool when the lease ends.
  class lease {
   public:
    explicit lease(bufferPool& pool) : pool_(pool), buf_(pool.take()) {}
    ~lease() { pool_.give(std::move(buf_)); }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    std::string& operator*() { return buf_; }

   private:
    bufferPool& pool_;
    std::string buf_;
  };

 private:
  std::string take() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
  }
  void give(std::string buf) {
    buf.clear();
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(buf));
  }

  std::mutex mu_;  // guards spare_
  std::vector<std::string> spare_;
};

// The bytes of one object received so far, from its start, kept across the attempts of one call.
// An object of at most kChunkInMemory bytes is held in memory (in mem, which the caller owns), and
// its part file is written only when the bytes must outlive the call (keep); a larger one streams
// into its part file. With hashing, the bytes' running SHA-256 is kept too, so that the check
// reads nothing back. Without mayExist the part file is known not to exist when the call starts,
// so it is not looked for. One thread at a time.
class objectBytes {
 public:
  objectBytes(std::string_view part, int64_t size, bool hashing, bool mayExist, std::string& mem)
      : part_(part),
        size_(size),
        inMemory_(size <= kChunkInMemory),
        hashing_(hashing),
        partExists_(mayExist),
        mem_(mem) {
    mem_.clear();
  }
  objectBytes(const objectBytes&) = delete;
  objectBytes& operator=(const objectBytes&) = delete;

  // Takes up what an earlier call or run left in the part file, once: in memory its bytes, when
  // streaming its length, and either way their hash. A part longer than the object is deleted.
  // An error is this machine's.
  Status load() {
    if (loaded_) return {};
    restart();
    if (inMemory_) {
      std::optional<std::string> left;
      if (partExists_) {
        Result<std::string> read = platform::ReadFile(part_, size_);
        if (!read && !base::HasKind(read.error(), base::ErrorKind::kNotFound)) {
          return std::unexpected(std::move(read.error()));
        }
        if (read) left = std::move(*read);
      }
      mem_.clear();
      saved_ = 0;
      stale_ = false;
      partExists_ = left.has_value();
      if (left) {
        if (static_cast<int64_t>(left->size()) > size_) {
          dropPart();
        } else {
          mem_.assign(*left);
          saved_ = static_cast<int64_t>(mem_.size());
        }
      }
      mem_.reserve(static_cast<size_t>(size_) + 1);
      if (hashing_) sum_.Update(mem_);
      loaded_ = true;
      return {};
    }
    int64_t have = 0;
    if (partExists_) {
      auto info = platform::Stat(part_);
      partExists_ = info.has_value();
      if (info) have = info->size;
    }
    if (have > size_) {
      dropPart();
      have = 0;
    }
    if (have > 0 && hashing_) {
      Result<int64_t> read = readPieces(part_, have, [&](std::string_view piece, int64_t) {
        sum_.Update(piece);
        return Status{};
      });
      if (!read) return std::unexpected(std::move(read.error()));
      have = *read;
    }
    have_ = have;
    loaded_ = true;
    return {};
  }

  int64_t size() const { return size_; }
  int64_t have() const { return inMemory_ ? static_cast<int64_t>(mem_.size()) : have_; }

  // A response starts: a 206 appends at have(), a 200 brings the whole object from its start.
  // An error is this machine's.
  Status begin(bool whole) {
    if (whole) restart();
    if (inMemory_) {
      if (whole) {
        mem_.clear();
        stale_ = partExists_;
      }
      return {};
    }
    // Nothing held: a file there that this call does not know of is no prefix of the object.
    const bool fresh = whole || have_ == 0;
    Result<platform::File> opened = platform::Open(
        part_, fresh ? platform::OpenMode::kReadWriteTrunc : platform::OpenMode::kAppend);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file_ = std::move(*opened);
    partExists_ = true;
    if (whole) have_ = 0;
    return {};
  }

  // Adds a piece of the body; kErrStopBody once more bytes have come than the object has, which
  // is enough to tell that it is damaged. Any other error is this machine's.
  Status add(std::string_view piece) {
    const auto take = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(piece.size()), size_ + 1 - have()));
    piece = piece.substr(0, take);
    if (inMemory_) {
      mem_.append(piece);
    } else {
      if (Status s = file_.Write(piece); !s) {
        // The part file may hold some of the piece: load finds out how much.
        loaded_ = false;
        return s;
      }
      have_ += static_cast<int64_t>(take);
    }
    if (hashing_) sum_.Update(piece);
    if (have() > size_) return std::unexpected(http::kErrStopBody);
    return {};
  }

  // The response ended.
  Status end() {
    if (inMemory_) return {};
    Status closed = file_.Close();
    if (!closed) loaded_ = false;
    return closed;
  }

  // The SHA-256 of the bytes so far, in hex; with hashing only, once.
  std::string digest() { return sum_.FinishHex(); }

  // Hands the bytes so far, at most limit of them, to use: at once from memory, else read from
  // the part file in pieces of at most kChunkPiece bytes. Gives how many it handed over.
  Result<int64_t> read(int64_t limit, const chunkSink& use) const {
    if (!inMemory_) return readPieces(part_, limit, use);
    const std::string_view bytes =
        std::string_view(mem_).substr(0, static_cast<size_t>(std::max<int64_t>(limit, 0)));
    if (Status s = use(bytes, 0); !s) return std::unexpected(std::move(s.error()));
    return static_cast<int64_t>(bytes.size());
  }

  // The bytes cannot be the object: they are forgotten, together with the part file.
  void forget() {
    dropPart();
    mem_.clear();
    have_ = 0;
    saved_ = 0;
    stale_ = false;
    restart();
  }

  // Writes what only memory holds into the part file, so that a later call resumes from it. A
  // failure only costs that resumption.
  void keep() {
    if (!inMemory_) return;
    const auto size = static_cast<int64_t>(mem_.size());
    if (size == 0 || (size == saved_ && !stale_)) return;
    const bool append = saved_ > 0 && !stale_;
    auto f = platform::Open(
        part_, append ? platform::OpenMode::kAppend : platform::OpenMode::kReadWriteTrunc);
    if (!f) return;
    partExists_ = true;
    Status wrote =
        f->Write(std::string_view(mem_).substr(append ? static_cast<size_t>(saved_) : 0));
    if (f->Close() && wrote) {
      saved_ = size;
      stale_ = false;
    } else {
      // What the part file holds is unknown now: the next load reads it again.
      loaded_ = false;
    }
  }

  bool inMemory() const { return inMemory_; }
  // Whether a part file may be left for the object.
  bool partExists() const { return partExists_; }
  // The bytes held in memory.
  std::string_view held() const { return mem_; }

 private:
  void restart() {
    if (hashing_) (void)sum_.Finish();
  }
  void dropPart() {
    if (partExists_) (void)platform::Remove(part_);
    partExists_ = false;
  }

  std::string part_;
  int64_t size_;
  bool inMemory_;
  bool hashing_;
  bool loaded_ = false;
  bool partExists_;      // the part file may exist
  base::Sha256 sum_;     // with hashing: of the bytes so far
  std::string& mem_;     // in memory: the bytes so far
  int64_t saved_ = 0;    // in memory: how many of them the part file holds
  bool stale_ = false;   // in memory: the part file holds bytes that are no prefix of mem_
  int64_t have_ = 0;     // streamed: the part file's length
  platform::File file_;  // streamed: the part file, open while a response is written into it
};

// The stall timers of one fetcher. One background thread cancels the context of every timer
// whose deadline has passed. Re-arming is a single atomic store from the reading thread; the
// background thread notices a moved deadline when it wakes for the old one, so a steady transfer
// costs it at most one wake-up per stall period.
struct stallTimers {
  struct timer {
    std::atomic<int64_t> deadline;  // steady clock, ns since its epoch
    Context ctx;                    // cancelled when the deadline passes
  };

  stallTimers() : thread([this](std::stop_token stop) { run(stop); }) {}

  void start(timer* t) {
    std::lock_guard lock(mu);
    armed.push_back(t);
    changed = true;
    cv.notify_one();
  }

  // After stop returns, the timer is no longer touched (its context may still be cancelled by an
  // expiry that raced with stop, which is harmless: the request is over).
  void stop(timer* t) {
    std::lock_guard lock(mu);
    armed.remove(t);
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      const int64_t now = nowNs();
      int64_t next = INT64_MAX;
      std::vector<Context> expired;
      for (auto it = armed.begin(); it != armed.end();) {
        const int64_t deadline = (*it)->deadline.load(std::memory_order_relaxed);
        if (deadline <= now) {
          expired.push_back((*it)->ctx);
          it = armed.erase(it);
        } else {
          next = std::min(next, deadline);
          ++it;
        }
      }
      if (!expired.empty()) {
        // Cancelling runs the request's stop callbacks; none of them may wait for this lock.
        lock.unlock();
        for (const Context& ctx : expired) ctx.Cancel();
        lock.lock();
        continue;
      }
      changed = false;
      if (next == INT64_MAX) {
        cv.wait(lock, stop, [this] { return changed; });
      } else {
        cv.wait_until(lock, stop, Clock::time_point(Clock::duration(next)),
                      [this] { return changed; });
      }
    }
  }

  std::mutex mu;  // guards armed and changed
  std::condition_variable_any cv;
  std::list<timer*> armed;
  bool changed = false;
  std::jthread thread;  // last: starts after the fields above exist, stops before they go
};

namespace {

// The stall timer of one get: armed on construction, stopped on destruction.
class stallGuard {
 public:
  stallGuard(stallTimers& timers, const Context& ctx, std::chrono::nanoseconds stall)
      : timers_(timers), stall_(stall.count()) {
    timer_.deadline.store(nowNs() + stall_, std::memory_order_relaxed);
    timer_.ctx = ctx;
    timers_.start(&timer_);
  }
  ~stallGuard() { timers_.stop(&timer_); }
  stallGuard(const stallGuard&) = delete;
  stallGuard& operator=(const stallGuard&) = delete;

  // Moves the deadline to a full stall period from now.
  void rearm() { timer_.deadline.store(nowNs() + stall_, std::memory_order_relaxed); }

 private:
  stallTimers& timers_;
  int64_t stall_;
  stallTimers::timer timer_;
};

// A timer that cancels ctx at a fixed moment: armed on construction, stopped on destruction.
class deadlineGuard {
 public:
  deadlineGuard(stallTimers& timers, const Context& ctx, Clock::time_point at) : timers_(timers) {
    timer_.deadline.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    timer_.ctx = ctx;
    timers_.start(&timer_);
  }
  ~deadlineGuard() { timers_.stop(&timer_); }
  deadlineGuard(const deadlineGuard&) = delete;
  deadlineGuard& operator=(const deadlineGuard&) = delete;

 private:
  stallTimers& timers_;
  stallTimers::timer timer_;
};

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
      timers_(std::make_unique<stallTimers>()),
      buffers_(std::make_unique<bufferPool>()) {}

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
  struct cancelOnReturn {
    const Context& c;
    ~cancelOnReturn() { c.Cancel(); }
  } cancelChild{child};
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

Status fetcher::getChunk(const Context& ctx, std::string_view partsDir, const Chunk& c,
                         const chunkSink& sink) {
  std::unique_lock lock(turnMu_);
  const auto it = turns_.try_emplace(c.H.Text()).first;
  turn& t = it->second;
  ++t.waiters;
  const bool mine = turnDone_.wait(lock, ctx.Token(), [&] { return !t.busy; });
  --t.waiters;
  // Not our turn: the busy call removes the entry when it ends.
  if (!mine) return std::unexpected(base::kErrCancelled);
  t.busy = true;
  lock.unlock();

  bool partLeft = false;
  Status st = fetchChunk(ctx, partsDir, c, sink, partLeft);
  // Before the turn passes on: a call waiting for it must look for the part file.
  if (partLeft) notePart(partsDir, c.H.Text());

  lock.lock();
  // A call waiting for its turn finds the checked part file and needs no transfer of its own.
  if (st && partLeft && t.waiters == 0) {
    (void)platform::Remove(platform::Join({partsDir, fmt::format("{}.part", c.H)}));
    if (c.Compressed()) {
      (void)platform::Remove(platform::Join({partsDir, fmt::format("{}.zst.part", c.H)}));
    }
  }
  t.busy = false;
  if (t.waiters == 0) turns_.erase(it);
  turnDone_.notify_all();
  return st;
}

Result<bool> fetcher::mayHavePart(std::string_view partsDir, std::string_view hash) {
  std::lock_guard lock(partsMu_);
  auto it = parts_.find(partsDir);
  if (it == parts_.end()) {
    // The calls that come meanwhile wait for the listing; a folder that cannot be made is
    // tried again by the next call.
    if (Status s = platform::MakeDirs(partsDir); !s) return std::unexpected(std::move(s.error()));
    it = parts_.try_emplace(std::string(partsDir)).first;
    if (auto names = platform::ListDir(partsDir)) {
      it->second.listed = true;
      for (const platform::DirEntry& e : *names) {
        std::string_view name = e.name;
        if (!name.ends_with(".part")) continue;
        name.remove_suffix(std::string_view(".part").size());
        if (name.ends_with(".zst")) name.remove_suffix(std::string_view(".zst").size());
        it->second.hashes.emplace(name);
      }
    }
  }
  return !it->second.listed || it->second.hashes.contains(hash);
}

void fetcher::notePart(std::string_view partsDir, std::string_view hash) {
  std::lock_guard lock(partsMu_);
  auto it = parts_.find(partsDir);
  if (it != parts_.end()) it->second.hashes.emplace(hash);
}

int fetcher::chunkWaiters(std::string_view hash) const {
  std::lock_guard lock(turnMu_);
  auto it = turns_.find(hash);
  return it == turns_.end() ? 0 : it->second.waiters;
}

Status fetcher::fetchChunk(const Context& ctx, std::string_view partsDir, const Chunk& c,
                           const chunkSink& sink, bool& partLeft) {
  const std::string hash = c.H.Text();
  Result<bool> mayHave = mayHavePart(partsDir, hash);
  if (!mayHave) return std::unexpected(std::move(mayHave.error()));
  const int64_t n = c.N;
  bufferPool::lease received(*buffers_);
  // Hands a checked chunk held in memory to sink. A call waiting for the same chunk takes it from
  // the part file, and so does the next call when sink refuses it: neither asks the store again.
  const auto handOver = [&](objectBytes& got, std::string_view bytes) -> Status {
    if (chunkWaiters(hash) > 0) got.keep();
    Status handed = sink(bytes, 0);
    if (!handed) got.keep();
    return handed;
  };

  if (c.Compressed()) {
    objectBytes got(platform::Join({partsDir, fmt::format("{}.zst.part", hash)}), c.Z, false,
                    *mayHave, *received);
    // A chunk held in memory is decompressed into plain and checked before sink sees it. A
    // larger one goes in one pass from the part file into the sink, hashed on the way, the output
    // capped at n bytes: the sink may so receive bytes of a damaged object; they count only once
    // the call succeeds, and a later attempt writes the same places again.
    const bool hold = n <= kChunkInMemory;
    bufferPool::lease decompressed(*buffers_);
    std::string& plain = *decompressed;
    std::optional<base::Error> sinkErr;
    const judge decompress = [&](objectBytes& whole) -> Result<std::string> {
      base::Sha256 sum;
      base::Decompressor d(n, static_cast<size_t>(kChunkPiece));
      plain.clear();
      if (hold) plain.reserve(static_cast<size_t>(n));
      Result<int64_t> read = whole.read(c.Z, [&](std::string_view piece, int64_t) {
        return d.Feed(piece, [&](std::string_view out) -> Status {
          sum.Update(out);
          if (hold) {
            plain.append(out);
            return {};
          }
          Status s = sink(out, d.Produced() - static_cast<int64_t>(out.size()));
          if (s) return s;
          sinkErr = s.error();
          // Not the object's fault and not worth another attempt: the call ends with it.
          return std::unexpected(base::Fatal(std::move(s.error())));
        });
      });
      Status out = read ? d.Finish() : Status(std::unexpected(std::move(read.error())));
      if (!out) {
        // A read error carries the system's code, a sink error is marked; the decompressor's
        // errors are the object's.
        if (sinkErr || out.error().sys != base::SysCode::kNone) {
          return std::unexpected(std::move(out.error()));
        }
        return fmt::format("compressed object: {}", out.error().message);
      }
      if (d.Produced() != n || sum.FinishHex() != hash) {
        return fmt::format("decompressed to {} of {} bytes", d.Produced(), n);
      }
      return std::string();
    };
    Status st = fetchObject(ctx, got, ZObjectKey(hash), hash, decompress);
    if (st && hold) st = handOver(got, plain);
    if (sinkErr || !st) got.keep();
    partLeft = got.partExists();
    if (sinkErr) return std::unexpected(std::move(*sinkErr));
    if (st) return {};
    // A store that does not serve the compressed copy (401, 403, 404) may still hold the raw
    // object.
    if (!base::HasKind(st.error(), base::ErrorKind::kFatal) ||
        !base::HasKind(st.error(), base::ErrorKind::kNotFound)) {
      return st;
    }
    got.forget();
  }

  objectBytes got(platform::Join({partsDir, fmt::format("{}.part", hash)}), n, true, *mayHave,
                  *received);
  // The bytes were hashed as they arrived: the check reads nothing back.
  Status st =
      fetchObject(ctx, got, ObjectKey(hash), hash, [&](objectBytes& whole) -> Result<std::string> {
        if (whole.digest() == hash) return std::string();
        return fmt::format("{} of {} bytes", n, n);
      });
  if (st && got.inMemory()) {
    st = handOver(got, got.held());
  } else if (st) {
    Result<int64_t> handed = got.read(n, sink);
    if (!handed) st = std::unexpected(std::move(handed.error()));
  } else {
    got.keep();
  }
  partLeft = got.partExists();
  return st;
}

Status fetcher::fetchObject(const Context& ctx, objectBytes& got, std::string_view key,
                            std::string_view hash, const judge& check) {
  return retry(ctx, fmt::format("download chunk {}", hash.substr(0, 12)), [&]() -> Status {
    bool again = false;  // a whole transfer was already asked for damage of unknown origin
    for (;;) {
      const size_t at = bases.current();
      blame fault = blame::kBase;
      Status s = objectAttempt(ctx, got, key, hash, check, at, fault);
      // The last base left, this machine's own failures and a cancelled run take the attempt.
      if (s || ctx.Cancelled() || fault == blame::kLocal || bases.last(at)) return s;
      if (fault == blame::kBase && !bases.fail(at, s.error())) return s;
      // Unknown blame: the damaged bytes are gone and a whole transfer from this base will show
      // whose the damage is; once, in case the part file could not be deleted.
      if (fault == blame::kUnknown && std::exchange(again, true)) return s;
    }
  });
}

Status fetcher::objectAttempt(const Context& ctx, objectBytes& got, std::string_view key,
                              std::string_view hash, const judge& check, size_t at, blame& fault) {
  const std::string_view short12 = hash.substr(0, 12);
  if (Status s = got.load(); !s) {
    fault = blame::kLocal;
    return s;
  }
  const int64_t size = got.size();
  // Whether the bytes held come from earlier transfers, maybe from other bases.
  bool mixed = got.have() > 0;
  if (got.have() < size) {
    const int64_t have = got.have();
    bodyHandler h;
    h.start = [&](const http::HttpResponse& resp) -> Status {
      if (resp.status == 206) {
        const std::string range = resp.Header("Content-Range");
        if (!range.starts_with(fmt::format("bytes {}-", have))) {
          return base::Fail("server answered a different range ({})", base::Q(range));
        }
      } else {
        // A 200 carries the whole object, whatever offset was asked for.
        mixed = false;
      }
      Status s = got.begin(resp.status != 206);
      if (!s) fault = blame::kLocal;
      return s;
    };
    // At most size + 1 bytes of this response: one more than the whole object is enough to
    // tell that the server sends too much.
    h.write = [&](std::string_view piece) -> Status {
      Status s = got.add(piece);
      if (!s && !base::Is(s.error(), http::kErrStopBody)) fault = blame::kLocal;
      return s;
    };
    h.finish = [&](Status transferred) -> Status {
      Status closed = got.end();
      if (!transferred) return transferred;
      if (!closed) fault = blame::kLocal;
      return closed;
    };
    Status fetched = get(ctx, key, have, false, h, at);
    if (!fetched && !base::Is(fetched.error(), errRangeNotSatisfiable)) return fetched;
  }

  const int64_t length = got.have();
  if (length < size) {
    return base::Fail("chunk {}: connection ended after {} of {} bytes", short12, length, size);
  }
  Result<std::string> damage = fmt::format("{} of {} bytes", length, size);
  if (length == size) {
    damage = check(got);
    // A read error is the disk's, not the object's: the part file stays.
    if (!damage) {
      fault = blame::kLocal;
      return std::unexpected(std::move(damage.error()));
    }
    if (damage->empty()) return {};
  }
  got.forget();
  if (mixed) fault = blame::kUnknown;
  return base::Fail("chunk {} arrived damaged ({})", short12, *damage);
}

}  // namespace patch
