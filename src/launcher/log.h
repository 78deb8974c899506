// The front end's two reporting functions.
//
// The log function prints each message as one line on the console and appends it, behind the
// local date and time, to the log file. The fail function reports a failure through the log
// function, waits for Enter unless told not to, and gives the exit code 1. Both are used from
// the run's own flow only and take no lock.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "platform/platform.h"

namespace launcher {

// The size past which a run empties the log file first.
inline constexpr int64_t kLogLimit = 256 * 1024;

struct logFunc {
  std::FILE* out = nullptr;
  platform::File* file = nullptr;  // not owned; null when the log file could not be opened
  std::function<platform::Clock::time_point()> now = platform::Clock::now;
  bool json = false;  // the console gets each message as a JSON event line (events.h)

  // Writes one message; write failures are ignored. Fits the engine's Log callback.
  void line(std::string_view message) const;

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    line(fmt::format(format, std::forward<Args>(args)...));
  }
};

// What the launcher says when a console interrupt stopped it.
inline constexpr std::string_view kInterrupted = "Interrupted.";

struct failFunc {
  const logFunc* log = nullptr;
  bool noPause = false;
  std::FILE* out = nullptr;                  // where the prompt goes
  std::FILE* in = nullptr;                   // where Enter is read from
  std::string* failure = nullptr;            // receives the last failure's message when set
  const base::Context* interrupt = nullptr;  // ends the pause too (none: only Enter does)

  // Logs the message, pauses unless noPause, and returns 1.
  int line(std::string_view message) const;

  template <typename... Args>
  int operator()(fmt::format_string<Args...> format, Args&&... args) const {
    return line(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Opens root/state/launcher.log for appending (created 0644 when missing) and empties it when it
// has grown past kLogLimit. None when it cannot be opened; failures of the size query and the
// truncation are ignored.
std::optional<platform::File> openLog(std::string_view stateDir);

}  // namespace launcher
