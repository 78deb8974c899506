// Small helpers shared by the publishing tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/platform.h"
#include "publish/cli.h"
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

}  // namespace publish::testing
