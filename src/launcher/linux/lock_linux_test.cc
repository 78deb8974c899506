// The lock's cases that need Linux: symbolic links, and /proc/locks to see a launcher waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "launcher/lock.h"
#include "testing/hold_linux.h"
#include "testing/lock_fixture.h"

namespace launcher {
namespace {

using platform::Clock;
using testenv::LockRoot;
using testenv::ReadFile;
using testenv::WaitUntil;
using testenv::WriteFile;
using namespace std::chrono_literals;

// A second launcher starts while the first is between seeing the stale lock and replacing it.
// It must wait for the first to finish and then find the first's fresh lock: neither may remove
// the other's lock, and only one may run.
TEST(LockTest, LauncherArrivingDuringATakeoverWaitsAndIsRefused) {
  LockRoot r;
  r.plant(Clock::now() - 1h);
  std::optional<base::Result<std::unique_ptr<heldLock>>> late;
  std::atomic<bool> lateDone{false};
  std::jthread second;
  lockHooks slow;
  slow.beforeTakeover = [&] {
    second = std::jthread([&] {
      late = takeLock(r.dir.path());
      lateDone = true;
    });
    // Until the second launcher waits for its turn or, were it not kept waiting, has taken the
    // stale file over itself.
    EXPECT_TRUE(WaitUntil([&] { return testenv::HoldAwaited(r.state) || lateDone; }));
  };
  auto first = takeLock(r.dir.path(), slow);
  ASSERT_TRUE(second.joinable()) << "the stale lock was not taken over";
  second.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().message, r.refusal());
  EXPECT_EQ(ReadFile(r.path), std::to_string(platform::ProcessId()));
  EXPECT_EQ(r.entries(), std::vector<std::string>{"launcher.lock"});
  (*first)->release();
  EXPECT_TRUE(r.entries().empty());
}

TEST(LockTest, ALinkInPlaceOfTheLockIsClearedNeverFollowed) {
  // Whatever the link points to, and however fresh its target, nothing is written through it and
  // the launcher gets the lock.
  for (const bool dangling : {false, true}) {
    LockRoot r;
    const std::string outside = platform::Join({r.dir.path(), "outside"});
    if (!dangling) WriteFile(outside, "keep");
    ASSERT_EQ(::symlink(outside.c_str(), r.path.c_str()), 0);
    auto held = takeLock(r.dir.path());
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(platform::Lstat(r.path)->type, platform::FileType::kRegular);
    EXPECT_EQ(ReadFile(r.path), fmt::format("{}", platform::ProcessId()));
    if (dangling) {
      EXPECT_FALSE(platform::Lstat(outside)) << "nothing is created through the link";
    } else {
      EXPECT_EQ(ReadFile(outside), "keep");
    }
  }
}

}  // namespace
}  // namespace launcher
