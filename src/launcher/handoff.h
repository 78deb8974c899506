// The update hand-off: runs between taking the lock and starting the game when updating is on
// (no -no-update and a download address). It decides whether the run goes on with the game
// start or ends with an exit code of its own.
#pragma once

#include <cstdio>
#include <optional>

#include "base/context.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/settings.h"

namespace launcher {

// What the hand-off works with; everything is owned by the run and outlives the call.
struct handOffInput {
  const settings& s;
  const base::Context& interrupt;  // cancelled by the first console interrupt
  const logFunc& log;
  const failFunc& fail;
  heldLock& lock;  // released before an updated launcher is started
  std::FILE* out;  // the console, for the progress line
};

// Returns the exit code that ends the run, or none to go on with the game start.
[[nodiscard]] std::optional<int> handOff(const handOffInput& in);

}  // namespace launcher
