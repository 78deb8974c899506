// Whether a folder hold is awaited, read from what Linux tells of its file locks. Header only,
// like wait.h.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace testenv {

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
