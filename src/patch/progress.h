// One progress report of an update run.
#pragma once

#include <cstdint>

namespace patch {

// The step of the run a progress report comes from.
enum class Phase {
  kCheck,     // reading the channel pointer and the manifest
  kDownload,  // receiving bytes, and building the changed files
  kVerify,    // hashing the built files
  kInstall,   // committing the new release
};

// Given to the Progress callback of Options.
struct Progress {
  patch::Phase Phase = patch::Phase::kCheck;
  int64_t Done = 0;        // bytes of chunks finished in the current build pass
  int64_t Total = 0;       // bytes of all changed files
  int64_t Downloaded = 0;  // bytes received in the run so far
};

}  // namespace patch
