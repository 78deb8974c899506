// The request, the retries and the small objects of the download client; the chunk path has
// chunk_fetch_test.cc.
#include "patch/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "patch/fetcher_fixture.h"
#include "patch/store.h"

namespace patch {
namespace {

using namespace fetchtest;
using testenv::WriteFile;

// Drives a fetcher through addresses, retries, size limits, deadlines, byte counts and the request
// window, and checks what the caller gets. Tests on the fixture store an object, script faults for
// its key and run a download, then compare the result with the requests the server recorded. A
// script is used up one fault per request, after which the object is served normally, so its
// length decides which attempt succeeds. The address and backoff tests need no server, and the
// cancellation test puts a stub client in its place.
TEST(FetcherUrlTest, TrailingSlashesOfTheBaseAreDropped) {
  auto client = http::NewHttpClient();
  struct {
    std::string base;
    std::string want;
  } const cases[] = {
      {"https://cdn.example/store", "https://cdn.example/store/channels/beta.json"},
      {"https://cdn.example/store/", "https://cdn.example/store/channels/beta.json"},
      {"https://cdn.example/store///", "https://cdn.example/store/channels/beta.json"},
      {"https://cdn.example", "https://cdn.example/channels/beta.json"},
      {"https://cdn.example/", "https://cdn.example/channels/beta.json"},
  };
  for (const auto& c : cases) {
    fetcher f(c.base, client.get(), 0, 1ms, 1s);
    EXPECT_EQ(f.url("channels/beta.json"), c.want) << c.base;
  }
  // A version from a store may hold characters that mean something in an address.
  fetcher f("https://cdn.example/store/", client.get(), 0, 1ms, 1s);
  // The slash between segments stays, while space, #, ? and % become %20, %23, %3F and %25. Left
  // raw, # or ? would end the path early and % would read as the start of an escape.
  EXPECT_EQ(f.url("manifests/2 #1?%.json"),
            "https://cdn.example/store/manifests/2%20%231%3F%25.json");
}

// Checks the joined address from the server's side: the key it records has single slashes although
// the base ends in two. With 0 retries a wrong address fails on its first answer.
TEST_F(FetcherTest, BaseWithPathAndTrailingSlashesReachesTheKey) {
  server.Put("store/channels/stable.json", "{}");
  fetcher f(server.URL() + "/store//", client.get(), 0, 1ms, 10s);
  auto got = f.getSmall(Context(), "channels/stable.json", 100);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "{}");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].key, "store/channels/stable.json");
}

// The wait is backoff times 2^attempt, counted from attempt 0 and capped: 500ms gives 16s at
// attempt 5, and at attempt 6 the 32s become 30s. The cap holds for the first wait too, so 40s
// gives 30s. The rows with huge attempts require the cap to hold where plain doubling would
// overflow the nanosecond count.
TEST(FetcherBackoffTest, DoublesUpToThirtySeconds) {
  struct {
    std::chrono::nanoseconds backoff;
    int attempt;
    std::chrono::nanoseconds want;
  } const cases[] = {
      {500ms, 0, 500ms}, {500ms, 1, 1s},    {500ms, 2, 2s},  {500ms, 3, 4s},
      {500ms, 4, 8s},    {500ms, 5, 16s},   {500ms, 6, 30s}, {500ms, 1000000, 30s},
      {20s, 0, 20s},     {20s, 1, 30s},     {20s, 100, 30s}, {40s, 0, 30s},
      {1ns, 0, 1ns},     {1ns, 10, 1024ns}, {1ns, 62, 30s},  {1ns, 2147483647, 30s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoffWait(c.backoff, c.attempt), c.want) << c.backoff.count() << " " << c.attempt;
  }
}

// The retries count is what may follow the first attempt, so 3 allows 4 calls, while a fatal error
// ends the loop after one.
TEST_F(FetcherTest, RetryCountsAttemptsAndStopsOnFatal) {
  struct {
    int retries;
    bool fatal;
    int wantCalls;
  } const cases[] = {{0, false, 1}, {3, false, 4}, {3, true, 1}};
  for (const auto& c : cases) {
    auto f = make(c.retries);
    int calls = 0;
    const Status st = f->retry(Context(), "doing it", [&]() -> Status {
      ++calls;
      // The number in the message shows which attempt's error comes back: the last one, so 3
      // retries end in "doing it: attempt 4 failed".
      base::Error err = base::Errorf("attempt {} failed", calls);
      return std::unexpected(c.fatal ? base::Fatal(err) : err);
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(st.error().message, fmt::format("doing it: attempt {} failed", c.wantCalls));
    // The prefix that retry adds must keep the error's kind, or callers could no longer tell a
    // fatal failure from a passing one.
    EXPECT_EQ(base::HasKind(st.error(), base::ErrorKind::kFatal), c.fatal);
  }
  auto f = make(3);
  int calls = 0;
  // Calls 1 and 2 fail and call 3 succeeds, so the loop stops with one allowed attempt unused and
  // the earlier errors are dropped.
  EXPECT_TRUE(f->retry(Context(), "x", [&]() -> Status {
                 return ++calls < 3 ? base::Fail("not yet") : Status{};
               }).has_value());
  EXPECT_EQ(calls, 3);
}

// The "always" rows script four faults because make(3) allows four attempts; with three, the last
// attempt would succeed. The fatal statuses need one fault, since no second request follows.
TEST_F(FetcherTest, SmallObjectsByStatus) {
  const std::string key = "channels/stable.json";
  struct {
    std::string name;
    std::vector<Fault> faults;
    size_t wantRequests;
    std::string wantErr;  // "" for success
    bool wantFatal;
    // Whether errRangeNotSatisfiable can still be recognised beneath the prefix that retry adds.
    bool wantRange;
  } const cases[] = {
      {"ok", {}, 1, "", false, false},
      {"404",
       {Fault{.status = 404}},
       1,
       "download channels/stable.json: channels/stable.json: 404 Not Found",
       true,
       false},
      {"401",
       {Fault{.status = 401}},
       1,
       "download channels/stable.json: channels/stable.json: 401 Unauthorized",
       true,
       false},
      {"403",
       {Fault{.status = 403}},
       1,
       "download channels/stable.json: channels/stable.json: 403 Forbidden",
       true,
       false},
      {"503 always", std::vector<Fault>(4, Fault{.status = 503}), 4,
       "download channels/stable.json: channels/stable.json: 503 Service Unavailable", false,
       false},
      {"416 always", std::vector<Fault>(4, Fault{.status = 416}), 4,
       "download channels/stable.json: range not satisfiable", false, true},
      {"500 then ok", {Fault{.status = 500}, Fault{.status = 502}}, 3, "", false, false},
      {"cut then ok", {Fault{.cutAfter = 3}}, 2, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and one key, so requests left from the case before would spoil
    // the count.
    server.ClearRequests();
    server.Put(key, "{\"version\":\"1\"}");
    server.Script(key, c.faults);
    auto f = make(3);
    auto got = f->getSmall(Context(), key, 1000);
    const auto reqs = server.Requests();
    EXPECT_EQ(reqs.size(), c.wantRequests);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.key, key);
      // A small object is fetched from its start on every attempt: after the cut at 3 bytes the
      // second request still asks for the whole body, unlike a chunk, which resumes.
      EXPECT_EQ(r.range, "");
      EXPECT_EQ(r.cacheControl, "no-cache");
    }
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, "{\"version\":\"1\"}");
      // The checks below call error(), which is valid only on a failed result.
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.wantErr);
    EXPECT_EQ(base::HasKind(got.error(), base::ErrorKind::kFatal), c.wantFatal);
    EXPECT_EQ(base::Is(got.error(), errRangeNotSatisfiable), c.wantRange);
  }
}

// The limit is inclusive: 1024 bytes pass and 1025 fail. An empty object is a valid result, not an
// error.
TEST_F(FetcherTest, SmallObjectLimit) {
  const std::string key = "manifests/1.json.sig";
  struct {
    size_t size;
    bool ok;
  } const cases[] = {{0, true}, {1024, true}, {1025, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    server.ClearRequests();
    const std::string body = testenv::RandomBytes(c.size, 7);
    server.Put(key, body);
    auto f = make(3);
    auto got = f->getSmall(Context(), key, 1024);
    // One request even for the bodies that are too large: that error is fatal, as a repeat would
    // bring the same bytes.
    EXPECT_EQ(server.Requests().size(), 1u) << c.size;
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message,
                "download manifests/1.json.sig: manifests/1.json.sig is larger than 1024 bytes");
      EXPECT_TRUE(base::HasKind(got.error(), base::ErrorKind::kFatal));
    }
  }
}


TEST_F(FetcherTest, DeadlineEndsASmallDownloadWhateverTheServerDoes) {
  const std::string key = "channels/stable.json";
  server.Put(key, std::string(600, 'p'));
  struct {
    const char* name;
    Fault fault;
    std::chrono::nanoseconds backoff;
  } const cases[] = {
      // One byte every 200 ms re-arms the stall watchdog for ever (600 bytes: 2 minutes).
      {"trickle", Fault{.pace = 200ms, .paceBytes = 1}, 1ms},
      // The deadline also ends the wait between attempts.
      {"wait", Fault{.status = 503}, 1h},
  };
  for (const auto& c : cases) {
    // Ten faults outlast the six attempts that 5 retries allow, so no attempt can succeed before
    // the deadline.
    server.Script(key, std::vector<Fault>(10, c.fault));
    // The stall limit of 10s is longer than the 1.5s deadline, so only the deadline can end these
    // downloads.
    auto f = make(5, c.backoff, 10s);
    const Context ctx;
    auto got = f->getSmall(ctx, key, 65536, deadline::after(1500ms));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message,
              "download channels/stable.json: the server is too slow (not complete within the "
              "1.5 s allowed)")
        << c.name;
    // A passed deadline is reported as a slow server, not as a cancellation, so callers can tell
    // it from a user who stopped the run.
    EXPECT_TRUE(base::Is(got.error(), http::kErrTooSlow)) << c.name;
    EXPECT_FALSE(ctx.Cancelled()) << c.name << ": the caller's context is left alone";
  }
  // The last case leaves most of its ten faults unused; the empty script clears them, so that this
  // download, well within its deadline, succeeds.
  server.Script(key, {});
  auto f = make();
  auto got = f->getSmall(Context(), key, 65536, deadline::after(10s));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->size(), 600u);
}


// Answers every request with 503 at once and counts them.
struct unavailableClient final : http::HttpClient {
  // Guards calls, which the fetching thread raises while the test's other thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;

  Status Get(const http::HttpRequest&, http::HttpHandler& h) override {
    // The handler gets the answer before the count rises, so whoever sees calls == 1 knows that
    // the response has been delivered.
    const Status st = h.onResponse(http::HttpResponse{503, "503 Service Unavailable", {}});
    {
      std::lock_guard lock(mu);
      ++calls;
    }
    cv.notify_all();
    return st;
  }
};

TEST(FetcherWaitTest, CancellationDuringAWaitReturnsAtOnceUnwrapped) {
  unavailableClient client;
  fetcher f("http://store.invalid", &client, 5, 1h, 10s);
  Context ctx;
  // Declared after client and ctx, so it is joined before either is destroyed, also when an ASSERT
  // leaves the test early.
  std::jthread canceller([&] {
    std::unique_lock lock(client.mu);
    // The predicate covers an answer that came before this thread began to wait; without it that
    // notification would be lost.
    client.cv.wait(lock, [&] { return client.calls == 1; });
    lock.unlock();
    // The fetcher is past its checks within microseconds of the answer; the wait is an hour.
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto got = f.getSmall(ctx, "channels/stable.json", 100);
  ASSERT_FALSE(got.has_value());
  // The bare message, without the "download channels/stable.json: " prefix that other failures
  // carry.
  EXPECT_EQ(got.error().message, "operation cancelled");
  EXPECT_TRUE(base::Is(got.error(), base::kErrCancelled));
  std::lock_guard lock(client.mu);
  // Cancellation ends the loop; it does not merely cut the wait short and start the next attempt.
  EXPECT_EQ(client.calls, 1);
}


TEST_F(FetcherTest, CountsBytesAndChunkBytesApart) {
  const chunkFile chunk = makeChunk(800);
  server.Put(chunk.key, chunk.data);
  server.Script(chunk.key, {Fault{.cutAfter = 300}});
  server.Put("channels/stable.json", std::string(50, 'c'));
  server.Put("manifests/1.json", std::string(70, 'm'));
  auto f = make();
  // Atomic, so the hook may run on another thread than the test's.
  std::atomic<int64_t> hooked{0};
  f->onBytes = [&](int64_t n) { hooked.fetch_add(n); };

  ASSERT_TRUE(f->getSmall(Context(), "channels/stable.json", 100).has_value());
  ASSERT_TRUE(f->getSmall(Context(), "manifests/1.json", 100).has_value());
  // 50 + 70 bytes of small objects; they count in bytes but leave objBytes at 0.
  EXPECT_EQ(f->bytes.load(), 120);
  EXPECT_EQ(f->objBytes.load(), 0);

  // 300 bytes of the cut attempt, then the 500 left.
  ASSERT_TRUE(getChunkBytes(*f, Context(), parts(), chunk.hash, 800).has_value());
  // 120 + 300 + 500. Had the second attempt started over instead of resuming at byte 300, this
  // would be 1220.
  EXPECT_EQ(f->bytes.load(), 920);
  EXPECT_EQ(f->objBytes.load(), 800);
  EXPECT_EQ(hooked.load(), 920);
}


// With a window of requests, a refused or dropped request shrinks it, a Retry-After holds the
// next request back that long, and the chunk still arrives with each byte sent once.
TEST_F(FetcherTest, OverloadShrinksTheWindowOfChunkRequests) {
  struct overloadCase {
    std::string name;
    Fault fault;
    int wantWindow;
    // The Range header of each request in order, "" for none. A refused request delivered nothing,
    // so its repeat asks for the whole chunk; one dropped after 5000 bytes resumes with
    // "bytes=5000-".
    std::vector<std::string> wantRanges;
    std::chrono::milliseconds wantPause;  // at least this long between the two requests
  };
  const overloadCase cases[] = {
      {"503 with Retry-After", Fault{.status = 503, .retryAfter = "1"}, 4, {"", ""}, 1000ms},
      {"429", Fault{.status = 429}, 4, {"", ""}, 0ms},
      {"connection dropped", Fault{.cutAfter = 5000}, 4, {"", "bytes=5000-"}, 0ms},
      {"ordinary failure", Fault{.status = 500}, 8, {"", ""}, 0ms},
      {"no failure", Fault{}, 8, {""}, 0ms},
  };
  const chunkFile chunk = makeChunk(20000, 7);
  server.Put(chunk.key, chunk.data);
  for (const overloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    server.Script(chunk.key, {c.fault});
    // A fresh window of 8 per case, so one overload shows as half, 4, and an ordinary 500 leaves
    // it at 8.
    http::inflight window(8, 8);
    // The default backoff is 1ms, so a pause of a full second can only come from the Retry-After.
    auto f = make();
    f->limiter = &window;
    const auto start = std::chrono::steady_clock::now();
    auto got = getChunkBytes(*f, Context(), parts(), chunk.hash, 20000);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, chunk.data);
    EXPECT_EQ(ranges(server.RequestsFor(chunk.key)), c.wantRanges);
    EXPECT_EQ(window.window(), c.wantWindow);
    // Failed attempts must give their slot back too, or the window would slowly fill with requests
    // that have ended.
    EXPECT_EQ(window.active(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.wantPause);
    EXPECT_EQ(f->objBytes.load(), 20000) << "each byte once";
  }
  // Small objects never wait for the window.
  server.Put("channels/stable", "1");
  http::inflight closed(1, 1);
  auto f = make();
  f->limiter = &closed;
  // Takes the only slot and keeps it to the end of the test, so a small download that asked for
  // one would never return.
  auto held = closed.acquire(Context());
  ASSERT_TRUE(held);
  auto small = f->getSmall(Context(), "channels/stable", 100);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, "1");
}

}  // namespace
}  // namespace patch
