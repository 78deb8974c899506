// Small helpers shared by the publishing tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/platform.h"
#include "publish/cli.h"
#include "publish/serve.h"
#include "publish/walk.h"
#include "testing/files.h"

namespace publish::testing {

inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

using testenv::ReadFile;
using testenv::WriteFile;

// One run of the tool's command line: its exit code and what it printed.
struct ran {
  int code;
  std::string out;
  std::string err;
};

inline ran run(const std::vector<std::string>& args, bool terminal = false) {
  std::ostringstream out, err;
  base::Context stop;
  const int code = RunCommand(args, out, err, stop, terminal);
  return {code, out.str(), err.str()};
}

// The game paths of walked files, in their order.
inline std::vector<std::string> Paths(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  for (const SourceFile& f : files) out.push_back(f.path);
  return out;
}

inline bool Exists(const std::string& path) { return platform::Lstat(path).has_value(); }

// Every chunk object of a store: name -> bytes.
inline std::map<std::string, std::string> Objects(const std::string& store) {
  std::map<std::string, std::string> out;
  const std::string root = platform::Join({store, "objects"});
  auto dirs = platform::ListDir(root);
  if (!dirs) return out;
  for (const platform::DirEntry& d : *dirs) {
    auto files = platform::ListDir(platform::Join({root, d.name}));
    EXPECT_TRUE(files.has_value());
    if (!files) continue;
    for (const platform::DirEntry& f : *files) {
      EXPECT_EQ(f.name.substr(0, 2), d.name) << f.name;
      out[f.name] = ReadFile(platform::Join({root, d.name, f.name}));
    }
  }
  return out;
}

// Serve on a free loopback port, on a thread of its own from construction until Stop (or
// destruction). Address is empty when the server failed to start; Stop then gives its error.
class ServedStore {
 public:
  explicit ServedStore(ServeOptions o) {
    o.listen = "127.0.0.1:0";
    o.listening = [this](const std::string& address) {
      std::lock_guard g(mu_);
      address_ = address;
      cv_.notify_all();
    };
    thread_ = std::jthread([this, o] {
      base::Status st = Serve(o, ctx_);
      std::lock_guard g(mu_);
      status_ = std::move(st);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !address_.empty() || status_.has_value(); });
  }
  ~ServedStore() { (void)Stop(); }
  ServedStore(const ServedStore&) = delete;
  ServedStore& operator=(const ServedStore&) = delete;

  [[nodiscard]] std::string Address() const {
    std::lock_guard g(mu_);
    return address_;
  }
  [[nodiscard]] int Port() const {
    const std::string a = Address();
    return a.empty() ? 0 : std::stoi(a.substr(a.rfind(':') + 1));
  }
  // Stops the server and gives what Serve returned.
  [[nodiscard]] base::Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(mu_);
    return status_.value_or(base::Status{});
  }

 private:
  base::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string address_;
  std::optional<base::Status> status_;  // once Serve returned
  std::jthread thread_;
};

}  // namespace publish::testing
