/*
 * Starts the installed game from its manifest. startGame reads the manifest, builds the program's
 * path with launchPath and starts it detached; a system error goes through startFailure to become
 * the player's message.
 */
#include "launcher/game.h"

#include "patch/layout.h"
#include "patch/manifest.h"

namespace launcher {

std::string launchPath(std::string_view root, std::string_view launch) {
  return platform::Join({patch::MakeLayout(root).game, platform::FromSlash(launch)});
}

std::string startFailure(std::string_view program, const base::Error& err) {
  // Starting it elevated would take a prompt the launcher never raises; the player can.
  if (err.sys == base::SysCode::kElevationRequired) {
    return fmt::format(
        "Could not start the game: {} asks for administrator rights, which the launcher never "
        "grants. Start it yourself with Run as administrator, or ask the game's publisher for a "
        "version that does not ask.",
        program);
  }
  return fmt::format("Could not start the game: {}", err);
}

int startGame(std::string_view root, const std::vector<std::string>& gameArgs, const logFunc& log,
              const failFunc& fail) {
  // Read now, not earlier in the run: an update may just have replaced it.
  auto installed = patch::Installed(root);
  // An unreadable manifest and an absent one both end here, which makes the double dereference
  // below valid.
  if (!installed || !*installed) return fail("The game is not installed.");
  const patch::Manifest& m = **installed;

  const std::string program = launchPath(root, m.Launch);
  // Checked before the start so that a missing file gets the -verify advice instead of a system
  // error.
  if (!platform::Stat(program)) {
    return fail("The game program is missing ({}). Run the launcher with -verify to repair it.",
                m.Launch);
  }
  platform::Command cmd;
  cmd.program = program;
  // The program's own path comes first, as argv[0]; the game's arguments follow unchanged.
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), gameArgs.begin(), gameArgs.end());
  // A launch of "bin/run.sh" runs in root/game/bin.
  cmd.dir = platform::Dir(program);
  cmd.nullStdio = true;
  detach(cmd);
  if (auto started = platform::StartProcess(cmd); !started) {
    return fail("{}", startFailure(program, started.error()));
  }
  log("Started {} ({}).", m.Launch, m.Version);
  return 0;
}

}  // namespace launcher
