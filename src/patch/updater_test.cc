#include "patch/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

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
  const defaultsCase cases[] = {
      {"", {0, 0, 0ns, 0ns}, "stable", {4, 5, 500ms, 30s}},
      {"", {-3, -1, -1ns, std::chrono::nanoseconds(INT64_MIN)}, "stable", {4, 5, 500ms, 30s}},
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
  given.Client = NewHttpClient();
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

TEST(Updater, BuiltFromOptionsWithDefaults) {
  testenv::TempDir tmp;
  Options o;
  o.Root = tmp.path();
  o.BaseURL = "http://store.example/base/";
  o.Retries = 2;
  const Options before = o;
  updater u(o);
  // The caller's record is not changed.
  EXPECT_EQ(o.Channel, "");
  EXPECT_EQ(o.Client, before.Client);
  EXPECT_FALSE(o.Log);

  EXPECT_EQ(u.o.Channel, "stable");
  EXPECT_EQ(u.o.Workers, 4);
  EXPECT_EQ(u.f.base, "http://store.example/base/");
  EXPECT_EQ(u.f.client, u.o.Client.get());
  EXPECT_NE(u.f.client, nullptr);
  EXPECT_EQ(u.f.retries, 2);
  EXPECT_EQ(u.f.backoff, 500ms);
  EXPECT_EQ(u.f.stall, 30s);
  EXPECT_TRUE(u.f.onBytes);
  EXPECT_EQ(u.layout.root, tmp.path());
  EXPECT_EQ(u.layout.game, platform::Join({tmp.path(), "game"}));
  EXPECT_EQ(u.layout.state, platform::Join({tmp.path(), "state"}));
  ASSERT_TRUE(u.log);
  EXPECT_EQ(u.reused.load(), 0);
  EXPECT_EQ(u.done.load(), 0);
  EXPECT_EQ(u.total, 0);
  EXPECT_TRUE(u.prog.empty());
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

TEST(Updater, ReportWithoutCallbackDoesNothing) {
  updater u(Options{});
  u.done = 1;
  u.report(Phase::kInstall);
  u.f.onBytes(5);
  EXPECT_EQ(u.done.load(), 1);
  EXPECT_EQ(u.f.bytes.load(), 0);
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
