// Waiting for events in tests, instead of sleeping for a fixed time that a loaded machine or a
// sanitizer may overrun. Header only: the platform tests use it without the testing library.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace testenv {

// Long enough for any machine: reaching it means the event never comes.
inline constexpr std::chrono::seconds kEventDeadline{60};

// Polls done until it holds or the deadline passes; tells whether it held.
template <typename Done>
[[nodiscard]] bool WaitUntil(Done done, std::chrono::milliseconds deadline = kEventDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether someone is kept waiting for the hold of the folder dir (platform::HoldFolder). Linux
// lists every file lock in /proc/locks with its file's device and inode ("fe:00:1234"), a blocked
// request marked "->".
[[nodiscard]] inline bool HoldAwaited(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace testenv
