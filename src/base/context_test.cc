/*
 * Checks that cancellation spreads through a three-level tree but not to the root, and that it
 * wakes a waiting thread. Both tests go through the public handle alone.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.Child();
  Context grandchild = child.Child();
  child.Cancel();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_TRUE(Is(grandchild.Err().error(), kErrCancelled));
  EXPECT_TRUE(root.Err().has_value());

  Context other = root.Child();
  root.Cancel();
  EXPECT_TRUE(other.Cancelled());
  EXPECT_TRUE(root.Child().Cancelled()) << "a child of a cancelled context starts cancelled";
}

TEST(ContextTest, WaitEndsEarlyOnCancel) {
  Context ctx;
  EXPECT_TRUE(ctx.Wait(1ms).has_value());
  // The lambda's copy of ctx shares its state, so cancelling the copy cancels the original.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // Waiting on a child also proves that the parent's cancellation wakes it; one minute leaves
  // slack for a slow machine yet is far below the hour.
  const Status s = ctx.Child().Wait(1h);
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

}  // namespace
}  // namespace base
