// Starting the installed game: the last step of a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/log.h"
#include "platform/platform.h"

namespace launcher {

// Gives cmd the attributes of the game's process: its own session, away from our console
// (CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS on Windows).
void detach(platform::Command& cmd);

// The launch file's path: root/game/<launch with native separators>, cleaned.
std::string launchPath(std::string_view root, std::string_view launch);

// The fail function's message for a game program that could not be started: one that asks for
// administrator rights is named with what the player can do; any other failure is shown as it is.
std::string startFailure(std::string_view program, const base::Error& err);

// Reads the installed manifest afresh, starts its launch file detached with gameArgs, logs
// "Started <launch> (<version>)." and returns 0; or returns the fail function's result.
[[nodiscard]] int startGame(std::string_view root, const std::vector<std::string>& gameArgs,
                            const logFunc& log, const failFunc& fail);

}  // namespace launcher
