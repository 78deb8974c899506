// The run sequence's cases that start a shell-script game: Linux only.
#include <gtest/gtest.h>

#include "launcher/run.h"
#include "launcher/test_util.h"

namespace launcher {
namespace {

using platform::Join;
using testenv::WriteFile;
using testutil::installRoot;

// Starts a game that is already in place, with -no-update so that no store is needed, and checks
// what the launcher prints and logs, what it leaves behind and what the game receives.
TEST(RunTest, GameThatCannotBeExecuted) {
  // A directory and a file without an execute bit both make exec fail with EACCES, so one expected
  // message serves the two cases.
  for (const bool launchIsDir : {false, true}) {
    installRoot r;
    const std::string launch = Join({r.root, "game", "bin", "run.sh"});
    WriteFile(Join({r.state, "installed.json"}), testutil::installedManifest("bin/run.sh", "7"));
    if (launchIsDir) {
      ASSERT_TRUE(platform::MakeDirs(launch));
    } else {
      WriteFile(launch, "#!/bin/sh\n", 0644);
    }
    EXPECT_EQ(r.run({"-no-pause", "-no-update"}), 1);
    const std::string want = "Could not start the game: exec " + launch + ": Permission denied\n";
    EXPECT_EQ(r.out.text(), want);
    EXPECT_EQ(testutil::logMessages(r.logPath), want);
    EXPECT_FALSE(platform::Lstat(r.lockPath));
  }
}

TEST(RunTest, StartsTheGameWithItsArguments) {
  installRoot r;
  const std::string report = testutil::installReporter(r.root);
  // The launcher takes the first "--" for itself; the second reaches the game, as do the empty
  // argument and -x.
  EXPECT_EQ(r.run({"-no-update", "--", "a b", "", "-x", "--"}), 0);
  EXPECT_EQ(r.out.text(), "Started bin/run.sh (7).\n");
  EXPECT_EQ(testutil::logMessages(r.logPath), "Started bin/run.sh (7).\n");
  const std::string got = testutil::awaitFile(report);
  EXPECT_EQ(got.substr(0, got.find("cwd=")), "[a b]\n[]\n[-x]\n[--]\n");
  EXPECT_NE(got.find("cwd=" + testutil::realPath(Join({r.root, "game", "bin"})) + "\n"),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace launcher
