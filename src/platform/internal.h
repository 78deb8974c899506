// What the platform files share beyond platform.h: single attempts of the calls that
// platform.h retries, which each system implements, and the retry itself.
#pragma once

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

}  // namespace platform::internal
