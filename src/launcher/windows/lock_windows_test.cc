// The lock's cases that need Windows: what other programs have open in the state folder never
// delays a start, and the wait for another launcher's turn ends at its limit or on Ctrl+C.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "launcher/lock.h"
#include "platform/windows/text.h"
#include "testing/lock_fixture.h"

namespace launcher {
namespace {

using testenv::LockRoot;
using testenv::ReadFile;
using testenv::WriteFile;
using namespace std::chrono_literals;

std::wstring wide(const std::string& path) { return platform::win::Wide(path); }

// An Explorer window or a console on the state folder, a tool holding the folder without
// sharing, a viewer reading launcher.log: the lock is taken as if none were there.
TEST(LockTest, OtherProgramsInTheStateFolderNeverDelayAStart) {
  LockRoot r;
  const std::string log = platform::Join({r.state, "launcher.log"});
  WriteFile(log, "2027-01-03 10:00:00 Started bin/game.exe (1).\n");
  for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, DWORD{0}}) {
    HANDLE folder = ::CreateFileW(wide(r.state).c_str(), GENERIC_READ, share, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    HANDLE viewer = ::CreateFileW(wide(log).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    lockHooks impatient;
    impatient.turnLimit = 0ns;
    auto held = takeLock(r.dir.path(), impatient);
    ::CloseHandle(viewer);
    ::CloseHandle(folder);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(ReadFile(r.path), std::to_string(platform::ProcessId()));
    (*held)->release();
    EXPECT_FALSE(platform::Lstat(r.path));
  }
}

// Another launcher in the middle of its turn for longer than the limit counts as running; an
// interrupt ends the wait with kErrCancelled. Either way nothing is written.
TEST(LockTest, TheWaitForAnotherLaunchersTurnEndsAtItsLimitOrOnCtrlC) {
  LockRoot r;
  auto turn = platform::HoldFolder(r.state);
  ASSERT_TRUE(turn) << turn.error().message;

  lockHooks brief;
  brief.turnLimit = 100ms;
  auto refused = takeLock(r.dir.path(), brief);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, r.refusal());

  const base::Context interrupt;
  std::jthread ctrlC([&] {
    std::this_thread::sleep_for(100ms);
    interrupt.Cancel();
  });
  auto interrupted = takeLock(r.dir.path(), {}, interrupt);
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(base::Is(interrupted.error(), base::kErrCancelled)) << interrupted.error().message;
  EXPECT_TRUE(r.entries().empty());
}

}  // namespace
}  // namespace launcher
