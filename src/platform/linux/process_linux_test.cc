/*
 * Runs real child processes, folder locks and time zone changes against the platform layer and
 * checks what the system made of them. The children are small shell scripts that write what they
 * received into a temporary folder, where the test reads it back. A program from StartProcess is
 * not the test's child, so its report is polled for, while RunProcess returns only after the exit
 * and its report is read at once. Some tests change the working folder, standard output or TZ of
 * the whole process and put them back, and some expect no child to be left at all, so they cannot
 * share the process with tests running at the same time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "testing/hold_linux.h"
#include "testing/reporter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace platform {
namespace {

// The file is closed before anyone runs it, since Linux refuses to execute a file that is open for
// writing.
void writeFile(const std::string& path, std::string_view data, unsigned perm) {
  auto f = Open(path, OpenMode::kReadWriteTrunc, perm);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write(data));
  ASSERT_TRUE(f->Close());
  // The mode given at creation is cut by the umask; setting it again makes the bits exact.
  ASSERT_TRUE(Chmod(path, perm));
}

// Waits for a file that another process writes.
std::string awaitFile(const std::string& path) {
  std::string data;
  // On timeout the failure is recorded but the test goes on with an empty string, as this function
  // cannot end its caller.
  if (!testenv::WaitUntil([&] {
        auto got = ReadFile(path);
        if (got) data = *got;
        return got.has_value();
      })) {
    ADD_FAILURE() << "no " << path;
  }
  return data;
}

// Resolves links, because the system reports a process's folder and open files by their real
// paths. A path that cannot be resolved gives an empty string; realpath allocates the result, so
// it is freed here.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : "";
  std::free(r);
  return out;
}

std::string ownSession() { return std::to_string(::getsid(0)); }

TEST(ProcessTest, StartsDetachedWithNullStdioAndExactArguments) {
  testenv::TempDir dir;
  const std::string work = Join({dir.path(), "game folder"});
  ASSERT_TRUE(MakeDirs(work));
  const std::string report = Join({dir.path(), "report"});
  const std::string program = Join({work, "run.sh"});
  writeFile(program, testenv::ReporterScript(report), 0755);

  Command cmd;
  cmd.program = program;
  // The first entry is the program's own name and is not reported. The rest would be lost, split
  // or changed if the arguments were ever joined into one command line.
  cmd.args = {program, "-x", "", "a b", "--", "--", "\"q\"", "tab\there", "back\\slash\\"};
  cmd.dir = work;
  cmd.nullStdio = true;
  cmd.detached = true;
  ASSERT_TRUE(StartProcess(cmd));
  // The middle process was reaped and the program is not our child: nothing is left to wait for.
  errno = 0;
  // With WNOHANG a running child would give 0 and a zombie its pid; only having no children at all
  // gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const std::string got = awaitFile(report);
  const std::string sidLine = got.substr(got.find("sid="));
  EXPECT_EQ(got.substr(0, got.find("cwd=")),
            "[-x]\n[]\n[a b]\n[--]\n[--]\n[\"q\"]\n[tab\there]\n[back\\slash\\]\n");
  EXPECT_NE(got.find("cwd=" + realPath(work) + "\n"), std::string::npos) << got;
  // A detached program leads a session of its own, so ours must not appear.
  EXPECT_EQ(got.find("sid=" + ownSession() + "\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("stdin=")),
            "stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\n");
}

TEST(ProcessTest, RelativeProgramIsTakenFromOurFolderNotTheNewOne) {
  testenv::TempDir dir;
  const std::string work = Join({dir.path(), "w"});
  ASSERT_TRUE(MakeDirs(Join({dir.path(), "bin"})));
  ASSERT_TRUE(MakeDirs(work));
  const std::string report = Join({dir.path(), "report"});
  writeFile(Join({dir.path(), "bin", "run.sh"}), testenv::ReporterScript(report), 0755);

  std::string before(4096, '\0');
  ASSERT_NE(::getcwd(before.data(), before.size()), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Command cmd;
  // Looked up after the change of folder this would mean w/bin/run.sh, which does not exist.
  cmd.program = "bin/run.sh";
  cmd.args = {"bin/run.sh", "one"};
  cmd.dir = "w";
  cmd.nullStdio = true;
  cmd.detached = true;
  // The result is kept and checked only once the old folder is back: a failing ASSERT returns at
  // once and would leave the process inside a folder about to be deleted.
  const Status started = StartProcess(cmd);
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(started) << started.error().message;
  const std::string got = awaitFile(report);
  EXPECT_EQ(got.substr(0, got.find("sid=")), "[one]\ncwd=" + realPath(work) + "\n");
}

TEST(ProcessTest, ReportsWhyTheProgramCouldNotStart) {
  testenv::TempDir dir;
  const std::string plain = Join({dir.path(), "plain.sh"});
  writeFile(plain, "#!/bin/sh\nexit 0\n", 0644);
  const std::string noShebang = Join({dir.path(), "bare"});
  // The literal is split because a hex escape takes in every hex digit after it, and the E of ELF
  // is one. The file has the ELF magic but no valid header, so exec fails with ENOEXEC.
  writeFile(noShebang,
            "\x7f"
            "ELF garbage",
            0755);
  const std::string missing = Join({dir.path(), "missing"});
  const std::string good = Join({dir.path(), "good.sh"});
  writeFile(good, "#!/bin/sh\nexit 0\n", 0755);

  struct Case {
    std::string program, dir;
    std::string want;
    int errnum;
  };
  // A folder is refused with EACCES, like a file without the execute bit. In the last case the
  // program is fine but the change of folder comes before exec, so the message names the folder.
  const Case cases[] = {
      {plain, "", "exec " + plain + ": Permission denied", EACCES},
      {noShebang, "", "exec " + noShebang + ": Exec format error", ENOEXEC},
      {missing, "", "exec " + missing + ": No such file or directory", ENOENT},
      {dir.path(), "", "exec " + dir.path() + ": Permission denied", EACCES},
      {good, missing, "chdir " + missing + ": No such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    // Both ways of starting must give the same message and error number, though StartProcess has
    // one more process between the failure and the caller.
    for (const bool wait : {false, true}) {
      Command cmd;
      cmd.program = c.program;
      cmd.args = {c.program};
      cmd.dir = c.dir;
      cmd.nullStdio = true;
      cmd.detached = !wait;
      const Error err = wait ? RunProcess(cmd).error() : StartProcess(cmd).error();
      EXPECT_EQ(err.message, c.want);
      EXPECT_EQ(err.sysNumber, c.errnum) << c.want;
    }
  }
  // Failed starts must reap their processes too: none of the ten above may leave a zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, RunWaitsAndGivesTheExitCode) {
  testenv::TempDir dir;
  const std::string script = Join({dir.path(), "code.sh"});
  // Each argument is written followed by a bar, so "3" and "a b" give "3|a b|". The shell then
  // exits with the first argument as its code or, for "kill", sends itself SIGTERM.
  writeFile(script,
            "#!/bin/sh\n"
            "printf '%s|' \"$@\" > '" +
                dir.path() +
                "/args'\n"
                "case \"$1\" in kill) kill -TERM $$; sleep 5 ;; *) exit \"$1\" ;; esac\n",
            0755);
  struct Case {
    std::string arg;
    int want;
  };
  // 255 is the largest code an exit status can carry. Death by a signal is given as 128 plus its
  // number, so SIGTERM, 15, gives 143.
  const Case cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"kill", 128 + SIGTERM}};
  for (const Case& c : cases) {
    Command cmd;
    cmd.program = script;
    cmd.args = {script, c.arg, "a b"};
    auto code = RunProcess(cmd);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, c.want) << c.arg;
    // Waited for: its output is complete on return.
    EXPECT_EQ(ReadFile(Join({dir.path(), "args"})).value_or(""), c.arg + "|a b|");
  }
}

TEST(ProcessTest, AttachedProcessSharesOurStdioAndSession) {
  testenv::TempDir dir;
  const std::string report = Join({dir.path(), "report"});
  const std::string script = Join({dir.path(), "run.sh"});
  writeFile(script, testenv::ReporterScript(report), 0755);
  const std::string outPath = Join({dir.path(), "stdout"});
  // Our standard output, for the duration of the call, is a file the test can recognise.
  const int saved = ::dup(1);
  // The copy that dup2 puts on descriptor 1 does not carry the close-on-exec flag, so the child
  // inherits that one and not this.
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::fflush(stdout);
  ::dup2(fd, 1);
  Command cmd;
  cmd.program = script;
  cmd.args = {script};
  auto code = RunProcess(cmd);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  // Checked only after standard output is back, or the failure text would go into the file.
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);
  const std::string got = ReadFile(report).value_or("");
  EXPECT_NE(got.find("sid=" + ownSession() + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stdout=" + realPath(outPath) + "\n"), std::string::npos) << got;
}

TEST(FolderHoldTest, OneHolderAtATimeUntilTheHoldIsDropped) {
  testenv::TempDir dir;
  auto first = HoldFolder(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  std::atomic<bool> second{false};
  std::jthread waiter([&] {
    auto hold = HoldFolder(dir.path());
    EXPECT_TRUE(hold);
    second = true;
  });
  // Also ends when the second hold succeeds, so broken exclusion fails on the next line without
  // waiting for the timeout.
  EXPECT_TRUE(testenv::WaitUntil([&] { return testenv::HoldAwaited(dir.path()) || second; }));
  EXPECT_FALSE(second) << "two holds at once";
  // Moving the hold keeps it (a release would have woken the waiter at once); dropping the last
  // owner lets the waiter in.
  FolderHold moved = std::move(*first);
  EXPECT_TRUE(testenv::HoldAwaited(dir.path()));
  EXPECT_FALSE(second);
  // Assigning an empty hold closes the descriptor of the old one, and that releases the lock.
  moved = FolderHold();
  waiter.join();
  EXPECT_TRUE(second);

  auto missing = HoldFolder(Join({dir.path(), "none"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasKind(missing.error(), base::ErrorKind::kNotFound));
}

TEST(TimeTest, LocalTimeTextUsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv below may invalidate the pointer; afterwards the pointer only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  // 2026-10-22 15:19:28.900 UTC
  const Clock::time_point t =
      Clock::time_point(std::chrono::seconds(1792682368)) + std::chrono::milliseconds(900);
  struct Case {
    const char* tz;
    std::string_view want;
  };
  // In a POSIX TZ string the offset counts westwards, so XYZ-2 is two hours ahead of UTC: 15:19
  // becomes 17:19. XYZ-9 gives 24:19, which is 00:19 on the next day. The 900 milliseconds are
  // dropped, not rounded up to :29.
  const Case cases[] = {
      {"UTC0", "2026-10-22 15:19:28"},
      {"XYZ-2", "2026-10-22 17:19:28"},
      {"XYZ+9", "2026-10-22 06:19:28"},
      {"XYZ-9", "2026-10-23 00:19:28"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(LocalTimeText(t), c.want) << c.tz;
  }
  // An unset TZ is not the same as an empty one, so a variable that was absent is removed again.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace platform
