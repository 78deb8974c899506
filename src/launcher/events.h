// The launcher's output for programs rather than people: the object that -status prints, and the
// event lines of -json, one compact JSON object a line. Formats in README.md ("The launcher").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "patch/progress.h"

namespace launcher {

// What -status prints.
struct statusReport {
  std::optional<std::string> installed;  // "installed": the version, null when none
  std::string channel;                   // "channel"
  std::optional<std::string> available;  // "available": null when the check failed
  int64_t download = 0;                  // "download": bytes an update would download
  std::optional<std::string> error;      // "error": null when none
};

// The last event of a -json run.
struct runResult {
  std::optional<std::string> version;  // "version": installed now, null when none
  bool updated = false;                // "updated": this run installed a release
  int64_t downloaded = 0;              // "downloaded": bytes received from the chunk store
  int64_t reused = 0;                  // "reused": chunk bytes copied locally
  bool started = false;                // "started": the game was started
  std::optional<std::string> error;    // "error": why the run failed, null when it did not
};

// "check", "download", "verify" or "install".
std::string_view phaseName(patch::Phase phase);

// Each gives one line, ended by a line feed.
std::string statusLine(const statusReport& r);
std::string messageLine(std::string_view text);
std::string progressLine(const patch::Progress& p);
std::string resultLine(const runResult& r);

}  // namespace launcher
