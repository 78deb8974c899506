// A fresh folder for one platform test, deleted with everything in it at the end. Made with the
// platform's own calls, so it works on every system.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace platform {

struct TestDir {
  std::string path;
  explicit TestDir(std::string_view prefix = "platform") {
    static std::atomic<int> next{0};
    path = Join(
        {::testing::TempDir(), fmt::format("{}-{}-{}", prefix, ProcessId(), next.fetch_add(1))});
    (void)RemoveAll(path);
    auto made = MakeDirs(path);
    EXPECT_TRUE(made) << made.error().message;
  }
  ~TestDir() { (void)RemoveAll(path); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
};

}  // namespace platform
