// The download client of an update run: GET with a stall watchdog, status sorting, retries with
// a doubling wait, size-limited small downloads and resumable, hash-checked chunk downloads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "patch/http_client.h"

namespace patch {

// HTTP status 416. Recognised by identity (base::Is), also through wrapping.
BASE_SENTINEL_ERROR(errRangeNotSatisfiable, "range not satisfiable", base::ErrorKind::kOther);

// The longest wait between two attempts.
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(30);

// The wait after failed attempt i (0 for the first): backoff doubled i times, never more than
// kMaxBackoff.
std::chrono::nanoseconds backoffWait(std::chrono::nanoseconds backoff, int attempt);

// What get does with a 200 or 206 response. start sees the response before the first body byte;
// write receives the body piece by piece (kErrStopBody ends it early without failure); finish is
// called once, only after start succeeded, with the transfer's outcome (success once the body
// ended, else the client's or write's error), and its result is get's.
struct bodyHandler {
  std::function<base::Status(const HttpResponse&)> start;
  std::function<base::Status(std::string_view)> write;
  std::function<base::Status(base::Status)> finish;
};

struct stallTimers;

// The latest moment by which a download must have succeeded, every attempt and wait included,
// and the span it was set from (for the message). The default sets none.
struct deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::chrono::nanoseconds span{0};

  // A deadline span from now.
  static deadline after(std::chrono::nanoseconds span);
  [[nodiscard]] bool set() const { return at != std::chrono::steady_clock::time_point::max(); }
};

// One update run's download client. The configuration fields are set when it is made (onBytes
// right after) and only read afterwards; the counters grow by atomic additions. get, getSmall
// and getChunk may run on many threads at once.
struct fetcher {
  fetcher(std::string base, HttpClient* client, int retries, std::chrono::nanoseconds backoff,
          std::chrono::nanoseconds stall);
  ~fetcher();
  fetcher(const fetcher&) = delete;
  fetcher& operator=(const fetcher&) = delete;

  std::string base;                  // the store's base address; trailing "/" dropped in url
  HttpClient* client;                // owned by the caller, never configured here
  int retries;                       // repeats after the first attempt
  std::chrono::nanoseconds backoff;  // wait before the second attempt, doubled for each later one
  std::chrono::nanoseconds stall;    // longest time a request may go without receiving bytes
  std::atomic<int64_t> bytes{0};     // every body byte received
  std::atomic<int64_t> objBytes{0};  // body bytes received for keys under "objects/"
  std::function<void(int64_t)> onBytes;  // called after every piece of body; may be empty
  LowSpeed lowSpeed;  // every request's low-speed limit (HttpRequest); default: none

  // base without its trailing "/", then "/", then the key unchanged.
  [[nodiscard]] std::string url(std::string_view key) const;

  // One attempt: GET the key (from offset with a Range request when offset > 0, with
  // Cache-Control "no-cache" when noCache), guarded by the stall watchdog. 200 and 206 go to the
  // handler; 401, 403 and 404 give a fatal "<key>: <status text>", 416 errRangeNotSatisfiable,
  // anything else an ordinary "<key>: <status text>". Transport failures come back unchanged.
  [[nodiscard]] base::Status get(const base::Context& ctx, std::string_view key, int64_t offset,
                                 bool noCache, bodyHandler& handler);

  // Runs attempt up to retries + 1 times, waiting with sleep between them, and stops early on a
  // fatal error or a cancelled ctx. Gives "<description>: <last error>", or the bare cancellation
  // error when ctx is cancelled during a wait.
  [[nodiscard]] base::Status retry(const base::Context& ctx, std::string_view description,
                                   const std::function<base::Status()>& attempt);

  // Waits backoffWait(backoff, attempt) or until ctx is cancelled (then kErrCancelled).
  [[nodiscard]] base::Status sleep(const base::Context& ctx, int attempt) const;

  // The whole object at key, at most limit bytes; a larger one is a fatal
  // "<key> is larger than <limit> bytes" after a single request. With a deadline, the attempts
  // and the waits between them end when it passes, and the error is
  // "download <key>: the server is too slow (...)" (kErrTooSlow).
  [[nodiscard]] base::Result<std::string> getSmall(const base::Context& ctx, std::string_view key,
                                                   int64_t limit, deadline by = {});

  // The n bytes of the chunk named hash, through the part file partsDir/{hash}.part, which keeps
  // a partial transfer for the next call to resume. Calls for the same hash at the same time share
  // one transfer: the later ones wait for the first and get its result.
  [[nodiscard]] base::Result<std::string> getChunk(const base::Context& ctx,
                                                   std::string_view partsDir, std::string_view hash,
                                                   int64_t n);

  // How many getChunk calls are waiting for another call's transfer of hash.
  [[nodiscard]] int chunkWaiters(std::string_view hash) const;

 private:
  // One getChunk transfer in progress, with the callers waiting for it.
  struct flight;

  [[nodiscard]] base::Result<std::string> fetchChunk(const base::Context& ctx,
                                                     std::string_view partsDir,
                                                     std::string_view hash, int64_t n);

  std::unique_ptr<stallTimers> timers_;
  mutable std::mutex flightMu_;  // guards flights_ and every flight's fields
  std::condition_variable_any flightDone_;
  std::map<std::string, std::shared_ptr<flight>, std::less<>> flights_;
};

}  // namespace patch
