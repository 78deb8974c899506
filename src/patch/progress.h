// One progress report of an update run.
#pragma once

#include <cstdint>
#include <string>

namespace patch {

// Given to the Progress callback of Options.
struct Progress {
  std::string Phase;       // "check", "download", "verify" or "install"
  int64_t Done = 0;        // bytes of chunks finished in the current build pass
  int64_t Total = 0;       // bytes of all changed files
  int64_t Downloaded = 0;  // bytes received in the run so far
};

}  // namespace patch
