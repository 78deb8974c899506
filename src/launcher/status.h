// -status: what a check finds, for programs that show the launcher's state.
#pragma once

#include "base/context.h"
#include "launcher/events.h"
#include "launcher/log.h"
#include "launcher/settings.h"

namespace launcher {

// A report with only the channel that a check reads, named even when the settings leave it to
// the engine's default.
[[nodiscard]] statusReport blankStatus(const settings& s);

// Recovers an interrupted commit, checks the channel and compares it with what is installed,
// updating nothing. Every failure goes into the report's error. Call it holding the lock, so
// that no other run's half-written state is read.
[[nodiscard]] statusReport checkStatus(const settings& s, const base::Context& interrupt,
                                       const logFunc& log);

}  // namespace launcher
