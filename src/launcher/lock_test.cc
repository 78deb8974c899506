#include "launcher/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "launcher/test_util.h"
#include "platform/platform.h"
#include "testing/lock_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using testenv::LockRoot;
using testenv::ReadFile;
using testenv::WaitUntil;
using testenv::WriteFile;

// Waits until a lock of another root, refreshed with the same period, has been refreshed four
// times: by then a refresh task that should have ended would have had its turns too.
void awaitRefreshTurns(std::chrono::nanoseconds period) {
  LockRoot witness;
  auto held = takeLock(witness.dir.path(), {.period = period});
  ASSERT_TRUE(held) << held.error().message;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(witness.awaitRefresh());
}

TEST(LockTest, TakesAFreeLockAndReleasesItOnce) {
  LockRoot r;
  auto held = takeLock(r.dir.path());
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ((*held)->path(), r.path);
  EXPECT_EQ(ReadFile(r.path), std::to_string(platform::ProcessId()));

  auto second = takeLock(r.dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, r.refusal());

  (*held)->release();
  EXPECT_FALSE(platform::Lstat(r.path));
  // Another launcher's lock, created after the release, is not touched by a second release nor
  // by the destructor.
  WriteFile(r.path, "other");
  (*held)->release();
  held->reset();
  EXPECT_EQ(ReadFile(r.path), "other");
}

TEST(LockTest, StaleAfterMoreThan120Seconds) {
  struct Case {
    std::chrono::milliseconds age;  // negative: dated in the future
    bool taken;
  };
  const Case cases[] = {
      {121s, true},  {3600s, true}, {120001ms, true}, {120s, false},
      {119s, false}, {0s, false},   {-1s, false},     {-3600s, false},
  };
  // A fixed "now", so that exactly 120 seconds stays exact.
  const Clock::time_point now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  lockHooks hooks;
  hooks.now = [now] { return now; };
  for (const Case& c : cases) {
    LockRoot r;
    r.plant(now - c.age);
    auto held = takeLock(r.dir.path(), hooks);
    EXPECT_EQ(held.has_value(), c.taken) << c.age.count();
    if (held) {
      EXPECT_EQ(ReadFile(r.path), std::to_string(platform::ProcessId()));
      EXPECT_EQ(r.entries(), std::vector<std::string>{"launcher.lock"});
    } else {
      EXPECT_EQ(held.error().message, r.refusal());
      EXPECT_EQ(ReadFile(r.path), "999");
      EXPECT_EQ(r.entries(), std::vector<std::string>{"launcher.lock"});
    }
  }
}

TEST(LockTest, MissingStateFolderOrUnreadableLockIsRefused) {
  testenv::TempDir dir;
  auto held = takeLock(dir.path());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "another RoDizudizi is already running (if not, delete " +
                                      platform::Join({dir.path(), "state", "launcher.lock"}) + ")");
}

TEST(LockTest, RefreshKeepsTheLockFreshUntilReleased) {
  LockRoot r;
  auto held = takeLock(r.dir.path(), {.period = 5ms});
  ASSERT_TRUE(held);
  // Age the file by hand; the refresh task must bring it back.
  EXPECT_TRUE(r.awaitRefresh());
  // While held, an old-looking lock is never given away: it is refreshed before it could age.
  EXPECT_FALSE(takeLock(r.dir.path()));

  (*held)->release();
  // The task has ended with the release: a new file at the path keeps its times.
  const auto old = Clock::now() - 1h;
  r.plant(old, "next");
  awaitRefreshTurns(5ms);
  EXPECT_EQ(platform::Stat(r.path)->modified, old);
  EXPECT_EQ(ReadFile(r.path), "next");
}

TEST(LockTest, RefreshDoesNotRecreateADeletedLock) {
  LockRoot r;
  auto held = takeLock(r.dir.path(), {.period = 1ms});
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::Remove(r.path));
  awaitRefreshTurns(1ms);
  EXPECT_FALSE(platform::Lstat(r.path));
}

TEST(LockTest, OfManyLaunchersOnAStaleLockExactlyOneWins) {
  constexpr int kLaunchers = 6, kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    LockRoot r;
    r.plant(Clock::now() - 1h);
    base::Semaphore start(0);
    std::atomic<int> winners{0};
    std::vector<std::unique_ptr<heldLock>> held(kLaunchers);
    {
      std::vector<std::jthread> launchers;
      for (int i = 0; i < kLaunchers; ++i) {
        launchers.emplace_back([&, i] {
          start.acquire();
          if (auto l = takeLock(r.dir.path())) {
            held[i] = std::move(*l);
            winners.fetch_add(1);
          }
        });
      }
      // All at once, once every thread is there to race.
      for (int i = 0; i < kLaunchers; ++i) start.release();
    }
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_EQ(r.entries(), std::vector<std::string>{"launcher.lock"}) << "round " << round;
  }
}
}  // namespace
}  // namespace launcher
