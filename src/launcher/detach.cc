/*
 * Only sets a flag on cmd; starting the process is the caller's step.
 */
#include "launcher/game.h"

namespace launcher {

void detach(platform::Command& cmd) { cmd.detached = true; }

}  // namespace launcher
