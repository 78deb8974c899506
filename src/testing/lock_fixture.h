// An install root's state folder for the lock tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace testenv {

struct LockRoot {
  TempDir dir;
  std::string state = platform::Join({dir.path(), "state"});
  std::string path = platform::Join({state, "launcher.lock"});
  LockRoot() { EXPECT_TRUE(platform::MakeDirs(state)); }

  // A lock file left by another launcher, last refreshed at modified.
  void plant(platform::Clock::time_point modified, std::string_view content = "999") const {
    WriteFile(path, content);
    ASSERT_TRUE(platform::SetTimes(path, modified, modified));
  }
  std::string refusal() const {
    return "another RoDizudizi is already running (if not, delete " + path + ")";
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDir(state).value_or(std::vector<platform::DirEntry>{})) {
      names.push_back(e.name);
    }
    return names;
  }
  // Ages the lock file and waits until a refresh has made it fresh again.
  [[nodiscard]] bool awaitRefresh() const {
    const auto old = platform::Clock::now() - std::chrono::hours(1);
    return platform::SetTimes(path, old, old) && WaitUntil([&] {
             auto info = platform::Stat(path);
             return info && info->modified > platform::Clock::now() - std::chrono::seconds(60);
           });
  }
};

}  // namespace testenv
