#include "launcher/game.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// A game whose manifest asks for administrator rights is named with what the player can do;
// every other failure to start shows the system's error as it is.
TEST(GameTest, StartFailuresSayWhatToDo) {
  struct Case {
    base::SysCode sys;
    std::string message;
    std::string want;
  };
  const std::string program = platform::Join({"C:", "Games", "X", "game", "bin", "run.exe"});
  const Case cases[] = {
      {base::SysCode::kElevationRequired, "exec " + program + ": elevation required",
       "Could not start the game: " + program +
           " asks for administrator rights, which the launcher never grants. Start it yourself "
           "with Run as administrator, or ask the game's publisher for a version that does not "
           "ask."},
      {base::SysCode::kAccessDenied, "exec " + program + ": Permission denied",
       "Could not start the game: exec " + program + ": Permission denied"},
      {base::SysCode::kNotFound, "chdir " + program + ": gone",
       "Could not start the game: chdir " + program + ": gone"},
  };
  for (const Case& c : cases) {
    base::Error err{c.message};
    err.sys = c.sys;
    EXPECT_EQ(startFailure(program, err), c.want);
  }
}

}  // namespace
}  // namespace launcher
