// The run sequence, called in-process with the test's own streams.
#include "launcher/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/build_info.h"
#include "launcher/test_util.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

using platform::Join;
using testenv::ReadFile;
using testenv::WriteFile;
using testutil::installRoot;
using testutil::memIn;
using testutil::memOut;

// What the console shows before the game starts when updating is on but no address is known.
std::string noAddressLine() {
  // A build may carry its own address; then this line must not be expected.
  return BuiltinBaseURL().empty()
             ? "No download address is configured; starting the installed game.\n"
             : "";
}

TEST(RunTest, VersionPrintsAndDoesNothingElse) {
  installRoot r;
  EXPECT_EQ(r.run({"-version", "-no-update"}), 0);
  EXPECT_EQ(r.out.text(), "RoDizudizi " + std::string(BuildVersion()) + "\n");
  EXPECT_EQ(r.err.text(), "");
  // The version is printed before the configuration is read and the folders are made, so no state
  // may appear, even with a second option given.
  EXPECT_FALSE(r.hasState());
}

TEST(RunTest, BadOptionsAndHelpGiveTwoWithNothingDone) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty for help
  };
  const Case cases[] = {
      {{"-root"}, "option needs an argument: -root\n"},
      {{"-no-update", "-bogus"}, "option provided but not defined: -bogus\n"},
      {{"-verify=maybe"}, "invalid boolean value \"maybe\" for -verify\n"},
      {{"-h"}, ""},
      {{"--help", "--", "x"}, ""},
  };
  for (const Case& c : cases) {
    installRoot r;
    EXPECT_EQ(r.run(c.args), 2);
    const std::string err = r.err.text();
    // For help firstLine is empty, so this compares nothing and the next check wants the usage
    // listing at the very start.
    EXPECT_EQ(err.substr(0, c.firstLine.size()), c.firstLine);
    EXPECT_TRUE(err.substr(c.firstLine.size()).starts_with("Usage of RoDizudizi:\n")) << err;
    // The default shown is the install folder that run derived from the executable's path.
    EXPECT_NE(err.find("(default " + base::Quote(r.root) + ")"), std::string::npos) << err;
    EXPECT_EQ(r.out.text(), "");  // no pause either
    EXPECT_FALSE(r.hasState());
  }
}

TEST(RunTest, NoLaunchPreparesStateAndReleasesEverything) {
  installRoot r;
  // With update and game start both switched off, what remains is the preparation: state folder,
  // log, interrupt watch and lock.
  EXPECT_EQ(r.run({"-no-update", "-no-launch"}), 0);
  EXPECT_EQ(r.out.text(), "");
  EXPECT_EQ(ReadFile(r.logPath), "");
  EXPECT_FALSE(platform::Lstat(r.lockPath));
  // The interrupt watch is disarmed again: a new one can be armed.
  base::Context ctx;
  EXPECT_TRUE(platform::WatchInterrupts(ctx));
}

TEST(RunTest, FailuresOfTheGameStart) {
  struct Case {
    std::string manifest;  // empty: none installed
    bool makeLaunch;       // write root/game/bin/run.sh
    unsigned perm;
    bool launchIsDir;
    std::string want;
  };
  const std::string manifest = testutil::installedManifest("bin/run.sh", "7");
  // A manifest that is not JSON, or has format 2, gives the same message as none at all. A
  // readable one whose program is missing gets a different message, which points to -verify.
  const Case cases[] = {
      {"", false, 0, false, "The game is not installed."},
      {"{\"format\":2}", false, 0, false, "The game is not installed."},
      {"not json", false, 0, false, "The game is not installed."},
      {manifest, false, 0, false,
       "The game program is missing (bin/run.sh). Run the launcher with -verify to repair it."},
  };
  for (const Case& c : cases) {
    installRoot r;
    const std::string launch = Join({r.root, "game", "bin", "run.sh"});
    if (!c.manifest.empty()) WriteFile(Join({r.state, "installed.json"}), c.manifest);
    if (c.makeLaunch) WriteFile(launch, "#!/bin/sh\n", c.perm);
    if (c.launchIsDir) {
      ASSERT_TRUE(platform::MakeDirs(launch));
    }
    std::string want = c.want;
    if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, launch);

    // Updating stays on here, so the run also shows that a lacking address is reported and does
    // not stop it from going on to the game start.
    EXPECT_EQ(r.run({"-no-pause"}), 1);
    EXPECT_EQ(r.out.text(), noAddressLine() + want + "\n");
    EXPECT_EQ(testutil::logMessages(r.logPath), noAddressLine() + want + "\n");
    EXPECT_FALSE(platform::Lstat(r.lockPath));
  }
}

TEST(RunTest, LockHeldElsewhereIsReportedAfterStateAndLogAreReady) {
  installRoot r;
  // An oversized log is still emptied by the refused launcher, before its message.
  WriteFile(r.logPath, std::string(262145, 'a'));
  // A lock file that already exists counts as held. The refused launcher does not own it, so its
  // content must be the same at the end.
  WriteFile(r.lockPath, "4242");
  // One line feed plays the Enter key, since -no-pause is not given and the run waits for it.
  r.in = std::make_unique<memIn>("\n");
  EXPECT_EQ(r.run({"-no-update"}), 1);
  const std::string msg =
      "another RoDizudizi is already running (if not, delete " + r.lockPath + ")\n";
  // The prompt goes to the console only; the log gets just the message.
  EXPECT_EQ(r.out.text(), msg + "Press Enter to close. ");
  EXPECT_EQ(testutil::logMessages(r.logPath), msg);
  EXPECT_EQ(ReadFile(r.lockPath), "4242");
}

TEST(RunTest, LogOfExactly256KiBIsAppendedTo) {
  installRoot r;
  // 256 * 1024 = 262144 bytes is the largest log that is kept; the test above uses one byte more
  // and finds it emptied.
  const std::string kept(262144, 'a');
  WriteFile(r.logPath, kept);
  EXPECT_EQ(r.run({"-no-update", "-no-pause"}), 1);
  const std::string log = ReadFile(r.logPath);
  ASSERT_TRUE(log.starts_with(kept));
  EXPECT_TRUE(log.ends_with(" The game is not installed.\n")) << log.substr(kept.size());
}

TEST(RunTest, UnknownExecutablePathMeansTheCurrentFolder) {
  testenv::TempDir dir;
  testenv::StoreServer store;  // serves nothing: the update fails at once
  WriteFile(Join({dir.path(), "rodizudizi.json"}), R"({"base":")" + store.URL() + "\"}");
  // The current folder belongs to the whole process, so it is remembered here and put back right
  // after the run, before any expectation and before the temporary folder goes away.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  memOut out, err;
  memIn in("");
  // exePath is left empty on purpose: that is the case under test, and it makes "." the folder for
  // both the configuration and the installation.
  runArgs a;
  a.args = {"-no-pause"};
  a.out = out.f;
  a.err = err.f;
  a.in = in.f;
  const int code = run(a);
  std::filesystem::current_path(before);
  // The update failed and there is no installed game to fall back on, hence 1.
  EXPECT_EQ(code, 1);
  // The configuration in the current folder applied (its address was asked), and the state
  // folder was made there.
  EXPECT_TRUE(out.text().ends_with(
      "Could not update: download channels/stable.json: channels/stable.json: 404 Not Found\n"
      "The game is not installed yet and could not be downloaded. Check your connection and try "
      "again.\n"))
      << out.text();
  EXPECT_TRUE(platform::Stat(Join({dir.path(), "state", "launcher.log"})));
}

}  // namespace
}  // namespace launcher
