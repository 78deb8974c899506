// Small file helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <random>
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

// n bytes that look random, the same for the same seed: file content that no pattern repeats.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// While it lives, counts the file-system calls that write into files whose path ends with suffix
// (opens for writing and writes), and lets them go on. It installs the process's fault hook, so
// one at a time, and none beside another hook.
class WriteCounter {
 public:
  explicit WriteCounter(std::string suffix) : suffix_(std::move(suffix)) {
    platform::SetFaultHook([this](std::string_view op, std::string_view path) {
      if ((op == "open" || op == "write") && path.ends_with(suffix_)) n_.fetch_add(1);
      return platform::SysCode::kNone;
    });
  }
  ~WriteCounter() { platform::SetFaultHook(nullptr); }
  WriteCounter(const WriteCounter&) = delete;
  WriteCounter& operator=(const WriteCounter&) = delete;

  int Count() const { return n_.load(); }

 private:
  const std::string suffix_;
  std::atomic<int> n_{0};
};

}  // namespace testenv
