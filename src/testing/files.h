// Small file helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace testenv {

// Writes data to path, making its folders first, with the permission bits perm. A failure fails
// the current test.
inline void WriteFile(const std::string& path, std::string_view data, unsigned perm = 0644) {
  ASSERT_TRUE(platform::MakeDirs(platform::Dir(path))) << path;
  auto f = platform::Open(path, platform::OpenMode::kReadWriteTrunc, perm);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write(data)) << path;
  ASSERT_TRUE(f->Close()) << path;
  // The mode of an existing file, and bits the process's umask took away, are set too.
  ASSERT_TRUE(platform::Chmod(path, perm)) << path;
}

// The bytes of path, or "<" + the error's message + ">" when it cannot be read, so that a
// comparison with the expected bytes fails and shows why.
inline std::string ReadFile(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  return bytes ? *bytes : "<" + bytes.error().message + ">";
}

// The names in a folder, sorted; none when it cannot be listed.
inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : platform::ListDir(dir).value_or(std::vector<platform::DirEntry>{})) {
    out.push_back(e.name);
  }
  return out;
}

}  // namespace testenv
