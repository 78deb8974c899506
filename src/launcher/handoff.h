// The update hand-off: runs between taking the lock and starting the game when updating is on
// (no -no-update and a download address). It decides whether the run goes on with the game
// start or ends with an exit code of its own.
#pragma once

#include <cstdio>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "launcher/events.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/settings.h"
#include "patch/options.h"

namespace launcher {

// What the hand-off works with; everything is owned by the run and outlives the call.
struct handOffInput {
  const settings& s;
  const base::Context& interrupt;  // cancelled by the first console interrupt
  const logFunc& log;
  const failFunc& fail;
  heldLock& lock;  // released before an updated launcher is started
  std::FILE* out;  // the console, for the progress line
  runResult* result = nullptr;  // when set, gets whether the run updated and what it moved
};

// Returns the exit code that ends the run, or none to go on with the game start.
[[nodiscard]] std::optional<int> handOff(const handOffInput& in);

// The engine's options for the settings: the store, the channel, the key (decoded; an invalid
// one is an error, no key is logged) and the rate limit, with log as the engine's log.
[[nodiscard]] base::Result<patch::Options> updateOptions(const settings& s, const logFunc& log);

}  // namespace launcher
