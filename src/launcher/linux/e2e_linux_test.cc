// The built launcher, run as a program in a temporary install root, through /bin/sh with its
// standard streams redirected: Linux only (src/e2e/wine_e2e.sh runs RoDizudizi.exe end to end).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/build_info.h"
#include "launcher/test_util.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

using platform::Join;
using testenv::ReadFile;
using testenv::WriteFile;

struct outcome {
  int code = -1;
  std::string out, err;
};

// An install root holding a copy of the launcher, so that the configuration file beside it is
// the test's.
struct shippedRoot {
  testenv::TempDir dir;
  std::string root = Join({dir.path(), "Game Root"});
  std::string exe = Join({root, "RoDizudizi.exe"});
  std::string lockPath = Join({root, "state", "launcher.lock"});
  std::string logPath = Join({root, "state", "launcher.log"});

  shippedRoot() {
    auto bin = platform::ReadFile(RODIZUDIZI_BINARY);
    EXPECT_TRUE(bin) << bin.error().message;
    WriteFile(exe, bin.value_or(""), 0755);
  }

  // Runs the launcher from cwd with input on its standard input.
  outcome run(const std::vector<std::string>& args, const std::string& cwd = "",
              std::string_view input = "") {
    const std::string in = Join({dir.path(), "stdin"}), out = Join({dir.path(), "stdout"}),
                      err = Join({dir.path(), "stderr"});
    WriteFile(in, input);
    platform::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"sh",
                "-c",
                "cd \"$1\" || exit 99; i=$2 o=$3 e=$4; shift 4; "
                "exec \"$@\" <\"$i\" >\"$o\" 2>\"$e\"",
                "sh",
                cwd.empty() ? dir.path() : cwd,
                in,
                out,
                err,
                exe};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto code = platform::RunProcess(cmd);
    EXPECT_TRUE(code) << code.error().message;
    return {code.value_or(-1), ReadFile(out), ReadFile(err)};
  }
};

std::string noAddressLine() {
  return BuiltinBaseURL().empty()
             ? "No download address is configured; starting the installed game.\n"
             : "";
}

TEST(EndToEndTest, StartsTheGameDetachedWithItsArgumentsUnchanged) {
  shippedRoot r;
  const std::string report = testutil::installReporter(r.root);
  // Started from elsewhere: the install root defaults to the executable's folder.
  const outcome o =
      r.run({"-no-update", "--", "a b", "", "-x", "--", "-root", "tab\there", "\"q\" \\"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Started bin/run.sh (7).\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(testutil::logMessages(r.logPath), "Started bin/run.sh (7).\n");
  EXPECT_FALSE(platform::Lstat(r.lockPath));

  const std::string got = testutil::awaitFile(report);
  EXPECT_EQ(got.substr(0, got.find("cwd=")),
            "[a b]\n[]\n[-x]\n[--]\n[-root]\n[tab\there]\n[\"q\" \\]\n");
  EXPECT_NE(got.find("cwd=" + testutil::realPath(Join({r.root, "game", "bin"})) + "\n"),
            std::string::npos)
      << got;
  // Its own session, not the launcher's (which is ours).
  EXPECT_EQ(got.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("sid="), std::string::npos);
  EXPECT_EQ(got.substr(got.find("stdin=")),
            "stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\n");
}

TEST(EndToEndTest, RelativeRootAndConfigurationBesideTheExecutable) {
  shippedRoot r;
  const std::string report = testutil::installReporter(r.root);
  testenv::StoreServer store;  // serves nothing: the update fails at once
  WriteFile(Join({r.root, "rodizudizi.json"}),
            R"({"channel":"beta","base":")" + store.URL() + "\"}");
  // The address and channel from the file turn updating on; the installed game still starts.
  const outcome o = r.run({"-no-pause", "-root", "Game Root", "--", "one"}, r.dir.path());
  EXPECT_EQ(o.code, 0);
  const std::string noKey = BuiltinPublicKey().empty()
                                ? "No public key is configured; releases are not authenticated.\n"
                                : "";
  EXPECT_EQ(testutil::logMessages(r.logPath),
            noKey +
                "Could not update: download channels/beta.json: channels/beta.json: 404 Not "
                "Found\n"
                "Starting the installed version instead.\nStarted bin/run.sh (7).\n");
  const std::string got = testutil::awaitFile(report);
  EXPECT_EQ(got.substr(0, got.find("sid=")),
            "[one]\ncwd=" + testutil::realPath(Join({r.root, "game", "bin"})) + "\n");
}

TEST(EndToEndTest, SecondLauncherIsRefusedWhileTheLockIsFresh) {
  shippedRoot r;
  testutil::installReporter(r.root);
  WriteFile(r.lockPath, "4242");
  const std::string msg =
      "another RoDizudizi is already running (if not, delete " + r.lockPath + ")\n";

  const outcome quiet = r.run({"-no-pause", "-no-update"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, msg);

  // Without -no-pause it asks for Enter; input that ends lets it go.
  const outcome paused = r.run({});
  EXPECT_EQ(paused.code, 1);
  EXPECT_EQ(paused.out, msg + "Press Enter to close. ");
  EXPECT_EQ(ReadFile(r.lockPath), "4242");
  EXPECT_EQ(testutil::logMessages(r.logPath), msg + msg);
  EXPECT_FALSE(platform::Lstat(Join({r.root, "report"})));
}

TEST(EndToEndTest, VersionHelpAndBadOptions) {
  shippedRoot r;
  const outcome v = r.run({"-version", "-no-update"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "RoDizudizi " + std::string(BuildVersion()) + "\n");

  const outcome bad = r.run({"-bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(
      bad.err.starts_with("option provided but not defined: -bogus\nUsage of RoDizudizi:\n"))
      << bad.err;

  const outcome help = r.run({"--help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_TRUE(help.err.starts_with("Usage of RoDizudizi:\n")) << help.err;
  EXPECT_NE(help.err.find("(default \"" + r.root + "\")"), std::string::npos) << help.err;
  EXPECT_FALSE(platform::Lstat(Join({r.root, "state"})));
}

TEST(EndToEndTest, NothingInstalledFailsWithOne) {
  shippedRoot r;
  const outcome o = r.run({"-no-pause"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, noAddressLine() + "The game is not installed.\n");
  EXPECT_EQ(testutil::logMessages(r.logPath), o.out);
}

// Ctrl+C and Ctrl+Break while the launcher waits for Enter end the wait, not the process: it
// returns 1 as after Enter, with no Enter given (its input stays open and empty).
TEST(EndToEndTest, InterruptsEndThePauseNotTheLauncher) {
  for (const int signal : {SIGINT, SIGQUIT}) {
    shippedRoot r;
    WriteFile(r.lockPath, "4242");
    const std::string out = Join({r.dir.path(), "stdout"});
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(input[0], 0);
      ::close(input[0]);
      ::close(input[1]);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::execl(r.exe.c_str(), r.exe.c_str(), "-no-update", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    const std::string prompt = "Press Enter to close. ";
    for (int i = 0; i < 3000 && !ReadFile(out).ends_with(prompt); ++i) ::usleep(10000);
    ASSERT_TRUE(ReadFile(out).ends_with(prompt)) << ReadFile(out);
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(input[1]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(ReadFile(out).ends_with(prompt + "\n")) << ReadFile(out);
  }
}

}  // namespace
}  // namespace launcher
