#include "patch/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "testing/store_server.h"

namespace patch {
namespace {

using namespace std::chrono_literals;

TEST(Options, DefaultsFillUnsetFields) {
  struct numbers {
    int workers;
    int retries;
    std::chrono::nanoseconds backoff;
    std::chrono::nanoseconds stall;
  };
  struct defaultsCase {
    std::string channel;
    numbers in;
    std::string wantChannel;
    numbers want;
  };
  // Unset, local copies follow the processor's threads, within bounds.
  const int workers = std::clamp(base::HardwareThreads(), kMinDefaultWorkers, kMaxDefaultWorkers);
  const defaultsCase cases[] = {
      {"", {0, 0, 0ns, 0ns}, "stable", {workers, 5, 500ms, 30s}},
      {"", {-3, -1, -1ns, std::chrono::nanoseconds(INT64_MIN)}, "stable", {workers, 5, 500ms, 30s}},
      {"beta", {1, 1, 1ns, 1ns}, "beta", {1, 1, 1ns, 1ns}},
      {"Stable ", {16, 9, 2s, 1min}, "Stable ", {16, 9, 2s, 1min}},
  };
  for (const defaultsCase& c : cases) {
    Options o;
    o.Channel = c.channel;
    o.Workers = c.in.workers;
    o.Retries = c.in.retries;
    o.Backoff = c.in.backoff;
    o.Stall = c.in.stall;
    o.defaults();
    EXPECT_EQ(o.Channel, c.wantChannel);
    EXPECT_EQ(o.Workers, c.want.workers) << c.channel;
    EXPECT_EQ(o.Retries, c.want.retries) << c.channel;
    EXPECT_EQ(o.Backoff, c.want.backoff) << c.channel;
    EXPECT_EQ(o.Stall, c.want.stall) << c.channel;
  }
}

TEST(Options, DefaultsLeaveTheRestAlone) {
  Options o;
  o.defaults();
  EXPECT_NE(o.Client, nullptr);
  ASSERT_TRUE(o.Log);
  o.Log("dropped");  // callable, does nothing
  EXPECT_FALSE(o.Progress);
  EXPECT_FALSE(o.BeforeOp);
  EXPECT_FALSE(o.Verify);
  EXPECT_TRUE(o.PubKey.empty());
  EXPECT_TRUE(o.Root.empty());
  EXPECT_TRUE(o.BaseURL.empty());

  // A client, log and hooks of the caller are kept as they are.
  Options given;
  given.Client = http::NewHttpClient();
  std::vector<std::string> logged;
  given.Log = [&](std::string_view m) { logged.emplace_back(m); };
  given.BeforeOp = [](int) -> base::Status { return {}; };
  given.Verify = true;
  given.PubKey = std::string(32, 'k');
  auto client = given.Client;
  given.defaults();
  EXPECT_EQ(given.Client, client);
  given.Log("kept");
  EXPECT_EQ(logged, std::vector<std::string>{"kept"});
  EXPECT_TRUE(given.BeforeOp);
  EXPECT_TRUE(given.Verify);
  EXPECT_EQ(given.PubKey, std::string(32, 'k'));
}

// Records each request's address and answers it: with a 503 at once, or (silent) with the head
// of a 200 and then nothing until the request is cancelled.
struct scriptedClient final : http::HttpClient {
  bool silent = false;
  std::mutex mu;
  std::vector<std::string> urls;

  base::Status Get(const http::HttpRequest& req, http::HttpHandler& h) override {
    {
      std::lock_guard lock(mu);
      urls.push_back(req.url);
    }
    if (!silent) return h.onResponse(http::HttpResponse{503, "503 Service Unavailable", {}});
    if (base::Status st = h.onResponse(http::HttpResponse{200, "200 OK", {}}); !st) return st;
    // Only the stall watchdog ends this request, long before the default stall of 30 s would.
    if (req.ctx.Wait(10s)) return base::Fail("not cancelled");
    return req.ctx.Err();
  }
};

// The run's download client is the caller's client, at the caller's base address, retrying and
// watching for stalls as the options say after defaults; the run's log is the caller's.
TEST(Updater, DownloadsWithTheOptionsAfterDefaults) {
  struct Case {
    int retries;
    bool silent;
    size_t wantRequests;
    std::string wantError;
  };
  const Case cases[] = {
      {2, false, 3, "download channels/beta.json: channels/beta.json: 503 Service Unavailable"},
      {0, false, 6, "download channels/beta.json: channels/beta.json: 503 Service Unavailable"},
      {-1, false, 6, "download channels/beta.json: channels/beta.json: 503 Service Unavailable"},
      {1, true, 2, "download channels/beta.json: operation cancelled"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<scriptedClient>();
    client->silent = c.silent;
    std::vector<std::string> logged;
    Options o;
    o.BaseURL = "http://store.example/base/";
    o.Client = client;
    o.Retries = c.retries;
    o.Backoff = 1ns;
    o.Stall = 20ms;
    o.Log = [&](std::string_view m) { logged.emplace_back(m); };
    updater u(o);
    auto got = u.f.getSmall(base::Context(), "channels/beta.json", 100);
    ASSERT_FALSE(got) << c.retries;
    EXPECT_EQ(got.error().message, c.wantError) << c.retries;
    EXPECT_EQ(client->urls, std::vector<std::string>(
                                c.wantRequests, "http://store.example/base/channels/beta.json"))
        << c.retries;
    u.log("kept");
    EXPECT_EQ(logged, std::vector<std::string>{"kept"});
  }
}

struct recorder {
  std::mutex mu;
  std::vector<Progress> seen;
  ProgressFunc func() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu);
      seen.push_back(p);
    };
  }
};

bool operator==(const Progress& a, const Progress& b) {
  return a.Phase == b.Phase && a.Done == b.Done && a.Total == b.Total &&
         a.Downloaded == b.Downloaded;
}

TEST(Updater, ReportSendsTheCounters) {
  recorder rec;
  Options o;
  o.Progress = rec.func();
  updater u(o);
  u.report(Phase::kCheck);
  u.done = 10;
  u.total = 300;
  u.f.bytes = 77;
  u.f.objBytes = 70;
  u.reused = 5;
  u.report(Phase::kVerify);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_TRUE((rec.seen[0] == Progress{Phase::kCheck, 0, 0, 0}));
  EXPECT_TRUE((rec.seen[1] == Progress{Phase::kVerify, 10, 300, 77}));
}

// Without a Progress callback a run downloads as usual and reports nothing, from the download
// hook or elsewhere (an empty callback called would throw).
TEST(Updater, WithoutACallbackNothingIsReported) {
  testenv::StoreServer server;
  server.Put("channels/stable.json", std::string(5000, 'p'));
  Options o;
  o.BaseURL = server.URL();
  updater u(o);
  auto got = u.f.getSmall(base::Context(), "channels/stable.json", 1 << 20);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(u.f.bytes.load(), 5000);
  EXPECT_NO_THROW(u.report(Phase::kInstall));
}

// Every body read of a download becomes a kDownload report carrying the bytes so far.
TEST(Updater, DownloadsReportProgress) {
  testenv::StoreServer server;
  const std::string body(200000, 'p');
  server.Put("channels/stable.json", body);
  recorder rec;
  Options o;
  o.BaseURL = server.URL();
  o.Progress = rec.func();
  updater u(o);
  auto got = u.f.getSmall(base::Context(), "channels/stable.json", 1 << 20);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), body.size());
  ASSERT_FALSE(rec.seen.empty());
  int64_t last = 0;
  for (const Progress& p : rec.seen) {
    EXPECT_EQ(p.Phase, Phase::kDownload);
    EXPECT_EQ(p.Done, 0);
    EXPECT_EQ(p.Total, 0);
    EXPECT_GT(p.Downloaded, last);
    last = p.Downloaded;
  }
  EXPECT_EQ(last, static_cast<int64_t>(body.size()));
}

// Reports come from several workers at once; report itself takes no lock.
TEST(Updater, ReportFromManyThreads) {
  std::atomic<int> calls{0};
  std::atomic<int64_t> maxDone{0};
  Options o;
  o.Progress = [&](const Progress& p) {
    calls.fetch_add(1);
    int64_t seen = maxDone.load();
    while (p.Done > seen && !maxDone.compare_exchange_weak(seen, p.Done)) {
    }
  };
  updater u(o);
  u.total = 1000;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&u] {
        for (int i = 0; i < 250; ++i) {
          u.done.fetch_add(1);
          u.f.bytes.fetch_add(3);
          u.f.onBytes(3);
        }
      });
    }
  }
  EXPECT_EQ(calls.load(), 1000);
  EXPECT_EQ(maxDone.load(), 1000);
}

}  // namespace
}  // namespace patch
