// The download client of an update run: GET with a stall watchdog, status sorting, retries with
// a doubling wait, size-limited small downloads and resumable, hash-checked chunk downloads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http_client.h"
#include "http/inflight.h"
#include "http/rate_limit.h"
#include "patch/bases.h"
#include "patch/chunk_fetch.h"
#include "patch/manifest.h"
#include "patch/part_file.h"

namespace patch {

// HTTP status 416. Recognised by identity (base::Is), also through wrapping.
BASE_SENTINEL_ERROR(errRangeNotSatisfiable, "range not satisfiable", base::ErrorKind::kOther);

// The longest wait between two attempts.
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(30);

// The pause a Retry-After header asks for: its delta-seconds, at most kMaxBackoff; 0 when absent
// or given as a date.
std::chrono::nanoseconds retryAfter(std::string_view value);

// The wait after failed attempt i (0 for the first): backoff doubled i times, never more than
// kMaxBackoff.
std::chrono::nanoseconds backoffWait(std::chrono::nanoseconds backoff, int attempt);

// What get does with a 200 or 206 response. start sees the response before the first body byte;
// write receives the body piece by piece (http::kErrStopBody ends it early without failure); finish
// is called once, only after start succeeded, with the transfer's outcome (success once the body
// ended, else the client's or write's error), and its result is get's.
struct bodyHandler {
  std::function<base::Status(const http::HttpResponse&)> start;
  std::function<base::Status(std::string_view)> write;
  std::function<base::Status(base::Status)> finish;
};

class stallTimers;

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
//
// The store may have mirrors: further base addresses holding the same store. Requests go to the
// first base not marked failed (bases); a chunk request whose base fails (no connection, a
// status other than 200 or 206, damaged data) marks it and moves on to the next base at once,
// without spending an attempt. Only on the last unmarked base do failures take the retries.
struct fetcher {
  fetcher(std::string base, http::HttpClient* client, int retries, std::chrono::nanoseconds backoff,
          std::chrono::nanoseconds stall, std::vector<std::string> mirrors = {});
  ~fetcher();
  fetcher(const fetcher&) = delete;
  fetcher& operator=(const fetcher&) = delete;

  std::string base;                  // the store's base address; trailing "/" dropped in url
  http::HttpClient* client;          // owned by the caller, never configured here
  int retries;                       // repeats after the first attempt
  std::chrono::nanoseconds backoff;  // wait before the second attempt, doubled for each later one
  std::chrono::nanoseconds stall;    // longest time a request may go without receiving bytes
  std::atomic<int64_t> bytes{0};     // every body byte received
  std::atomic<int64_t> objBytes{0};  // body bytes received for keys under "objects/"
  std::function<void(int64_t)> onBytes;  // called after every piece of body; may be empty
  http::LowSpeed lowSpeed;  // every request's low-speed limit (http::HttpRequest); default: none
  std::unique_ptr<http::rateLimit>
      rate;  // paces chunk object bytes of every request; null: no limit
  // When set, each request for a chunk object waits for a place in this window and tells it how
  // the server coped: a dropped connection, 429 or 503 (with its Retry-After) shrink it.
  http::inflight* limiter = nullptr;
  storeBases bases;  // base, then the mirrors in their order
  // Repeats of a request whose server cannot be reached at all (http::kErrUnreachable), in place
  // of retries; below 0: retries. Nothing answers there, so waiting longer rarely helps, while a
  // player with a version installed waits for the game.
  int unreachableRetries = -1;

  // Base at (0: base) without its trailing "/", then "/", then the key escaped (EscapeKey).
  [[nodiscard]] std::string url(std::string_view key, size_t at = 0) const;

  // One attempt: GET the key (from offset with a Range request when offset > 0, with
  // Cache-Control "no-cache" when noCache), guarded by the stall watchdog. 200 and 206 go to the
  // handler; 401, 403 and 404 give a fatal "<key>: <status text>" that also has the kind
  // kNotFound, 416 errRangeNotSatisfiable,
  // anything else an ordinary "<key>: <status text>". Transport failures come back unchanged.
  // With a limiter, a request for a chunk object first waits for its place (the wait is not
  // watched for stalls). The request goes to base at.
  [[nodiscard]] base::Status get(const base::Context& ctx, std::string_view key, int64_t offset,
                                 bool noCache, bodyHandler& handler, size_t at = 0);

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
  // "download <key>: the server is too slow (...)" (http::kErrTooSlow). The object comes from base
  // at, with the retries only when at is the last unmarked base; otherwise one attempt is made, and
  // moving on to another base is the caller's choice.
  [[nodiscard]] base::Result<std::string> getSmall(const base::Context& ctx, std::string_view key,
                                                   int64_t limit, deadline by = {}, size_t at = 0);

  // Fetches the chunk c and hands its bytes, checked against its length and SHA-256, to sink: a
  // chunk of at most kChunkInMemory bytes as one piece, a larger one in order in pieces of at
  // most kChunkPiece bytes (from a compressed object these may come before a check fails, and
  // count only when the call succeeds). What arrived outlives a failed call in the part file
  // partsDir/{hash}.part ({hash}.zst.part for the compressed object), from which the next call
  // resumes; it is deleted once the chunk is handed over. A sink error ends the call with that
  // error, unwrapped, and leaves the checked chunk in the part file. Calls for the same hash
  // take turns, so that a chunk is transferred once. Any thread.
  [[nodiscard]] base::Status getChunk(const base::Context& ctx, std::string_view partsDir,
                                      const Chunk& c, const chunkSink& sink);
  // A chunk without a compressed object.
  [[nodiscard]] base::Status getChunk(const base::Context& ctx, std::string_view partsDir,
                                      std::string_view hash, int64_t n, const chunkSink& sink) {
    return getChunk(ctx, partsDir, Chunk{std::string(hash), n}, sink);
  }
  // As getChunk for an object without a compressed copy, whose sink uses the bytes as they
  // come, such as a patch being applied: one of more than kChunkInMemory bytes reaches sink while
  // it arrives (what an earlier run left in the part file first), before any check, and sink
  // sees offset 0 again whenever the bytes start over (the store answering a resume with the
  // whole object, damage found). The call succeeds only once the whole object is checked; a
  // sink error stops the transfer at once and ends the call with it. A smaller object comes as
  // from getChunk.
  [[nodiscard]] base::Status getStreamed(const base::Context& ctx, std::string_view partsDir,
                                         const Chunk& c, const chunkSink& sink);

  // How many getChunk calls are waiting for their turn at hash.
  [[nodiscard]] int chunkWaiters(std::string_view hash) const;

 private:
  // How fetchChunk judges the object once whole; an error when it cannot be read.
  using judge = std::function<base::Result<objectVerdict>(objectBytes& whole)>;
  // Who a failed chunk attempt is down to: the base it asked, this machine (the part file), or
  // nobody known (damage in a part file that other transfers had begun).
  enum class blame { kBase, kLocal, kUnknown };

  // getChunk, or getStreamed with live.
  [[nodiscard]] base::Status takeTurn(const base::Context& ctx, std::string_view partsDir,
                                      const Chunk& c, const chunkSink& sink, bool live);
  // partLeft: whether a part file of the chunk may be left.
  [[nodiscard]] base::Status fetchChunk(const base::Context& ctx, std::string_view partsDir,
                                        const Chunk& c, const chunkSink& sink, bool live,
                                        bool& partLeft);
  // Brings the object at key whole into got and has check judge it, all under retry; a base
  // that fails is marked and the attempt goes on with the next.
  [[nodiscard]] base::Status fetchObject(const base::Context& ctx, objectBytes& got,
                                         std::string_view key, std::string_view hash,
                                         const judge& check);
  // One try of fetchObject on base at; fault says whose a failure is.
  [[nodiscard]] base::Status objectAttempt(const base::Context& ctx, objectBytes& got,
                                           std::string_view key, std::string_view hash,
                                           const judge& check, size_t at, blame& fault);
  [[nodiscard]] base::Status retryUpTo(const base::Context& ctx, std::string_view description,
                                       int repeats, const std::function<base::Status()>& attempt);

  std::unique_ptr<stallTimers> timers_;
  bufferPool buffers_;
  partsIndex parts_;
  chunkTurns turns_;
};

}  // namespace patch
