// Small helpers shared by the launcher's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "launcher/run.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/reporter.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace launcher::testutil {

using testenv::ReadFile;
using testenv::WriteFile;

// Collects what a FILE* receives, through a temporary file (the C library of every system has
// those; memory streams it may lack).
struct memOut {
  testenv::TempDir dir;
  std::FILE* f = std::fopen(platform::Join({dir.path(), "out"}).c_str(), "w+b");
  memOut() = default;
  memOut(const memOut&) = delete;
  memOut& operator=(const memOut&) = delete;
  ~memOut() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    return ReadFile(platform::Join({dir.path(), "out"}));
  }
};

// A FILE* that reads the given text.
struct memIn {
  testenv::TempDir dir;
  std::FILE* f;
  explicit memIn(const std::string& text) {
    const std::string path = platform::Join({dir.path(), "in"});
    WriteFile(path, text);
    f = std::fopen(path.c_str(), "rb");
  }
  memIn(const memIn&) = delete;
  memIn& operator=(const memIn&) = delete;
  ~memIn() { std::fclose(f); }
  std::string rest() {
    std::string out;
    for (int c = std::getc(f); c != EOF; c = std::getc(f)) out.push_back(static_cast<char>(c));
    return out;
  }
};

// Sets TZ for the lifetime of the object.
struct scopedTZ {
  std::optional<std::string> saved;
  explicit scopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    testenv::SetEnv("TZ", tz);
  }
  ~scopedTZ() { testenv::SetEnv("TZ", saved); }
};

// The digest of no bytes: an installed file of size 0.
inline constexpr std::string_view kEmptySHA =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An installed manifest whose launch file is launch.
inline std::string installedManifest(std::string_view launch, std::string_view version) {
  return "{\"format\":1,\"version\":\"" + std::string(version) + "\",\"launch\":\"" +
         std::string(launch) + "\",\"files\":[{\"path\":\"" + std::string(launch) +
         "\",\"size\":0,\"sha256\":\"" + std::string(kEmptySHA) + "\",\"chunks\":[]}]}";
}

// Installs a reporter game at root/game/bin/run.sh with version 7; returns the report's path.
inline std::string installReporter(const std::string& root) {
  const std::string report = platform::Join({root, "report"});
  WriteFile(platform::Join({root, "game", "bin", "run.sh"}), testenv::ReporterScript(report), 0755);
  WriteFile(platform::Join({root, "state", "installed.json"}),
            installedManifest("bin/run.sh", "7"));
  return report;
}

// Waits (bounded) for a file that another process writes.
inline std::string awaitFile(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (auto data = platform::ReadFile(path)) return *data;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no " << path;
  return "";
}

inline std::string realPath(const std::string& p) {
  std::error_code ec;
  return std::filesystem::canonical(p, ec).string();
}

// The lines of the log file without their time stamps; fails the test for a line whose stamp is
// not "YYYY-MM-DD HH:MM:SS ".
inline std::string logMessages(const std::string& path) {
  const std::string text = ReadFile(path);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    const std::string line = text.substr(i, j - i);
    i = j + 1;
    bool stamped = line.size() >= 20 && line[19] == ' ';
    for (size_t k = 0; stamped && k < 19; ++k) {
      const char c = line[k];
      if (k == 4 || k == 7) {
        stamped = c == '-';
      } else if (k == 10) {
        stamped = c == ' ';
      } else if (k == 13 || k == 16) {
        stamped = c == ':';
      } else {
        stamped = c >= '0' && c <= '9';
      }
    }
    EXPECT_TRUE(stamped) << "unstamped log line: " << line;
    out += (stamped ? line.substr(20) : line) + "\n";
  }
  return out;
}

// An install root with the launcher's executable at its top, as shipped.
struct installRoot {
  testenv::TempDir dir;
  std::string root = dir.path();
  std::string exe = platform::Join({root, "RoDizudizi.exe"});
  std::string state = platform::Join({root, "state"});
  std::string logPath = platform::Join({state, "launcher.log"});
  std::string lockPath = platform::Join({state, "launcher.lock"});

  memOut out, err;
  std::unique_ptr<memIn> in = std::make_unique<memIn>("");

  int run(std::vector<std::string> args) {
    runArgs a;
    a.args = std::move(args);
    a.exePath = exe;
    a.out = out.f;
    a.err = err.f;
    a.in = in->f;
    return launcher::run(a);
  }
  bool hasState() const { return platform::Lstat(state).has_value(); }
};

}  // namespace launcher::testutil
