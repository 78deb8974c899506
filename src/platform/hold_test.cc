#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/parallel.h"
#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// Two holds of one folder, even in one process, take turns: the second is granted only after the
// first was dropped. The pause before the drop gives a wrong grant its chance; the test does not
// depend on its length.
TEST(FolderHoldTest, TwoHoldsTakeTurnsOnEverySystem) {
  testenv::TempDir dir("", "hold ✓");
  auto first = HoldFolder(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  std::atomic<bool> dropped{false};
  std::atomic<bool> grantedAfterDrop{false};
  base::Semaphore asking(0);
  std::jthread waiter([&] {
    asking.release();
    auto second = HoldFolder(dir.path());
    EXPECT_TRUE(second) << second.error().message;
    grantedAfterDrop = dropped.load();
  });
  asking.acquire();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dropped = true;
  *first = FolderHold();
  waiter.join();
  EXPECT_TRUE(grantedAfterDrop);

  auto missing = HoldFolder(Join({dir.path(), "none"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasKind(missing.error(), base::ErrorKind::kNotFound))
      << missing.error().message;
}

}  // namespace
}  // namespace platform
