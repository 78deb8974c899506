// What the platform files share beyond platform.h: single attempts of the calls that
// platform.h retries, which each system implements, and the retry itself.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

#include "platform/platform.h"

namespace platform::internal {

// One attempt each, asking the fault hook first ("rename", "remove").
[[nodiscard]] Status renameOnce(std::string_view from, std::string_view to);
[[nodiscard]] Status removeFileOnce(std::string_view path);
[[nodiscard]] Status removeDirOnce(std::string_view path);

// Calls attempt until it succeeds, fails with something other than a sharing violation or a
// denied access, or kBusyRetry has passed since the first attempt; returns the last outcome.
[[nodiscard]] Status retryWhileHeld(const std::function<Status()>& attempt);

// What waiting for input found.
enum class inputState {
  kReady,      // the next read of the stream returns without waiting (data, its end or an error)
  kLineEnded,  // the line was ended on a console, whose key events were read already
  kCancelled,  // the context was cancelled first
};

// Waits until reading the unbuffered stream in would not wait, or ctx is cancelled.
[[nodiscard]] inputState awaitInput(std::FILE* in, const base::Context& ctx);

}  // namespace platform::internal
