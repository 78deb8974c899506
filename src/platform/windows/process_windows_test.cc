// Processes, console events and held files on Windows. The child process is this test program
// itself, started with the environment variable PLATFORM_TEST_CHILD naming what it should do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/console.h"
#include "platform/windows/win.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVar = "PLATFORM_TEST_CHILD";

// Sets an environment variable for the test's duration; children inherit it.
struct childEnv {
  explicit childEnv(const std::string& value) {
    ::SetEnvironmentVariableW(win::Wide(kChildVar).c_str(), win::Wide(value).c_str());
  }
  ~childEnv() { ::SetEnvironmentVariableW(win::Wide(kChildVar).c_str(), nullptr); }
};

std::string childTask() {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(win::Wide(kChildVar).c_str(), buf, 4096);
  if (n == 0 || n >= 4096) return "";
  return win::Narrow(std::wstring_view(buf, n));
}

std::string handleKind(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "unknown";
  }
}

// A test program started with the command line "self --gtest_filter=ProcessChild.*": the
// arguments after the filter are the task's. Each task writes its report whole, then renames it
// into place, so that the parent never reads half of one.
Command childCommand(const std::string& dir, std::vector<std::string> extra) {
  Command cmd;
  cmd.program = ExecutablePath().value();
  cmd.args = {cmd.program, "--gtest_filter=ProcessChild.*"};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.dir = dir;
  return cmd;
}

std::string awaitFile(const std::string& path) {
  // Bounded: a child that never writes fails the test instead of hanging it.
  for (int i = 0; i < 3000; ++i) {
    if (auto data = ReadFile(path)) return *data;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no " << path;
  return "";
}

TEST(ProcessChild, RunsOnlyWhenStartedByAProcessTest) {
  const std::string task = childTask();
  if (task.empty()) GTEST_SKIP() << "the child side of the process tests; started by them";
  ::SetEnvironmentVariableW(win::Wide(kChildVar).c_str(), nullptr);
  // task: "report <file> <exit code>" or "hold <file to wait for>".
  std::string kind = task.substr(0, task.find(' '));
  std::string rest = task.substr(kind.size() + 1);
  if (kind == "report") {
    const std::string file = rest.substr(0, rest.rfind(' '));
    const int code = std::atoi(rest.substr(rest.rfind(' ') + 1).c_str());
    std::string out;
    for (const std::string& a : Arguments(0, nullptr)) out += "[" + a + "]\n";
    wchar_t cwd[4096];
    const DWORD n = ::GetCurrentDirectoryW(4096, cwd);
    out += "cwd=" + win::Narrow(std::wstring_view(cwd, n)) + "\n";
    out += "stdin=" + handleKind(STD_INPUT_HANDLE) + " stdout=" + handleKind(STD_OUTPUT_HANDLE) +
           " stderr=" + handleKind(STD_ERROR_HANDLE) + "\n";
    out += std::string("console=") + (::GetConsoleWindow() != nullptr ? "yes" : "no") + "\n";
    {
      auto f = Open(file + ".tmp", OpenMode::kReadWriteTrunc);
      if (f) (void)f->Write(out);
    }
    (void)Rename(file + ".tmp", file);
    std::_Exit(code);
  }
  if (kind == "hold") {
    // Says that it runs, then runs until the file appears: the running program's own file is
    // held meanwhile.
    {
      auto f = Open(rest + ".started", OpenMode::kReadWriteTrunc);
    }
    while (!Lstat(rest)) std::this_thread::sleep_for(5ms);
    std::_Exit(0);
  }
  std::_Exit(99);
}

// The game's start: detached (0x208), standard handles on the null device, the exact argument
// list through the Windows quoting, its own working folder; non-ASCII text intact.
TEST(ProcessTest, StartsDetachedWithNullStdioAndExactArguments) {
  testenv::TempDir dir("", "process Zoë");
  const std::string report = Join({dir.path(), "report ✓.txt"});
  const childEnv env("report " + report + " 0");
  Command cmd = childCommand(dir.path(), {"", "two words", "quote\"inside", "trailing\\",
                                          "back\\\\slashes\\\"q", "ゲーム", "tab\there"});
  cmd.nullStdio = true;
  cmd.detached = true;
  ASSERT_TRUE(StartProcess(cmd));
  const std::string got = awaitFile(report);
  EXPECT_EQ(got,
            "[--gtest_filter=ProcessChild.*]\n[]\n[two words]\n[quote\"inside]\n[trailing\\]\n"
            "[back\\\\slashes\\\"q]\n[ゲーム]\n[tab\there]\ncwd=" +
                dir.path() + "\nstdin=char stdout=char stderr=char\nconsole=no\n");
}

// The relaunch: waits, gives the exit code, shares our standard handles.
TEST(ProcessTest, RunWaitsAndGivesTheExitCode) {
  testenv::TempDir dir;
  for (const int code : {0, 3, 255, 1234}) {
    const std::string report = Join({dir.path(), "report" + std::to_string(code)});
    const childEnv env("report " + report + " " + std::to_string(code));
    auto got = RunProcess(childCommand(dir.path(), {}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, code);
    const std::string text = ReadFile(report).value_or("");
    EXPECT_NE(text.find("stdout=" + handleKind(STD_OUTPUT_HANDLE) + " "), std::string::npos)
        << text;
  }
}

TEST(ProcessTest, ReportsWhyTheProgramCouldNotStart) {
  testenv::TempDir dir;
  const std::string missing = Join({dir.path(), "missing.exe"});
  const std::string plain = Join({dir.path(), "plain.exe"});
  {
    auto f = Open(plain, OpenMode::kReadWriteTrunc);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("not a program"));
  }
  const std::string self = ExecutablePath().value();
  struct Case {
    std::string program, dir;
    std::string wantPrefix;
    SysCode code;
  };
  const Case cases[] = {
      {missing, "", "exec " + missing + ": ", SysCode::kNotFound},
      {self, Join({dir.path(), "none"}), "chdir " + Join({dir.path(), "none"}) + ": ",
       SysCode::kNotFound},
      {plain, "", "exec " + plain + ": ", SysCode::kOther},
  };
  for (const Case& c : cases) {
    for (const bool wait : {false, true}) {
      Command cmd;
      cmd.program = c.program;
      cmd.args = {c.program};
      cmd.dir = c.dir;
      cmd.nullStdio = true;
      cmd.detached = !wait;
      const Error err = wait ? RunProcess(cmd).error() : StartProcess(cmd).error();
      EXPECT_TRUE(err.message.starts_with(c.wantPrefix)) << err.message;
      EXPECT_GT(err.message.size(), c.wantPrefix.size()) << "the system's text follows";
      EXPECT_EQ(err.sys, c.code) << err.message;
    }
  }
}

// Ctrl+C and Ctrl+Break cancel the watched context and are handled; closing the window is left
// to the system, which ends the process; nothing is handled while no watch is armed.
TEST(InterruptTest, ConsoleEventsCancelTheContextAndNeverEndTheProcess) {
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    base::Context ctx;
    {
      auto watch = WatchInterrupts(ctx);
      ASSERT_TRUE(watch) << watch.error().message;
      base::Context other;
      auto second = WatchInterrupts(other);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message, "console interrupts are already watched");
      EXPECT_EQ(win::OnConsoleEvent(CTRL_CLOSE_EVENT), FALSE);
      EXPECT_EQ(win::OnConsoleEvent(CTRL_LOGOFF_EVENT), FALSE);
      EXPECT_FALSE(ctx.Cancelled());
      EXPECT_EQ(win::OnConsoleEvent(event), TRUE);
      EXPECT_TRUE(ctx.Cancelled());
      EXPECT_EQ(win::OnConsoleEvent(event), TRUE) << "later ones are handled too";
      InterruptWatch moved = std::move(*watch);
      EXPECT_TRUE(moved.Armed());
    }
    EXPECT_EQ(win::OnConsoleEvent(event), FALSE) << "disarmed";
  }
}

// A file that another program holds without sharing: renames and deletes wait for it a few
// seconds, succeed once it is let go, and name it when it is held for longer.
TEST(BusyRetryTest, ARealHoldIsWaitedForThenReported) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "scanned.pak"});
  const std::string b = Join({dir.path(), "installed.pak"});
  const auto holdA = [&] {
    return ::CreateFileW(win::ApiPath(a).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  };
  {
    auto f = Open(a, OpenMode::kReadWriteTrunc);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("new"));
  }
  HANDLE h = holdA();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::jthread scanner([h] {
    std::this_thread::sleep_for(200ms);
    ::CloseHandle(h);
  });
  ASSERT_TRUE(Rename(a, b)) << "waited for the scanner";
  EXPECT_EQ(ReadFile(b).value(), "new");
  scanner.join();

  ASSERT_TRUE(Rename(b, a));
  h = holdA();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const bool rename : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    Status s = rename ? Rename(a, b) : Remove(a);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().sys, SysCode::kSharingViolation) << s.error().message;
    EXPECT_TRUE(s.error().message.starts_with(rename ? "rename " + a + " " + b + ": "
                                                     : "remove " + a + ": "))
        << s.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kBusyRetry);
  }
  ::CloseHandle(h);
  EXPECT_TRUE(Remove(a));
}

// The running launcher's own file: it cannot be replaced or deleted, but it can be moved away and
// a new file put at its name; the moved file stays where deleting leftovers leaves it, until the
// program has ended.
TEST(SelfUpdateTest, ARunningProgramIsMovedAsideNeverDeleted) {
  testenv::TempDir dir;
  const std::string exe = Join({dir.path(), "RoDizudizi.exe"});
  const std::string backup = Join({dir.path(), "state", "backup"});
  const std::string old = Join({backup, "RoDizudizi.exe"});
  const std::string release = Join({dir.path(), "release"});
  ASSERT_TRUE(MakeDirs(backup));
  ASSERT_TRUE(::CopyFileW(win::ApiPath(ExecutablePath().value()).c_str(), win::ApiPath(exe).c_str(),
                          FALSE));
  const childEnv env("hold " + release);
  Command cmd = childCommand(dir.path(), {});
  cmd.program = exe;
  cmd.args[0] = exe;
  cmd.nullStdio = true;
  std::optional<Result<int>> code;
  std::jthread running([&] { code = RunProcess(cmd); });
  (void)awaitFile(release + ".started");

  auto overwrite = Open(exe, OpenMode::kReadWriteTrunc);
  EXPECT_FALSE(overwrite) << "a running program cannot be overwritten";
  ASSERT_TRUE(Rename(exe, old)) << "but it can be moved";
  {
    auto f = Open(exe, OpenMode::kCreateExclusive, 0755);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->Write("new launcher"));
  }
  TryRemoveAll(backup);
  EXPECT_TRUE(Lstat(old)) << "left while it runs";
  EXPECT_EQ(ReadFile(exe).value(), "new launcher");

  {
    auto f = Open(release, OpenMode::kCreateExclusive);
    ASSERT_TRUE(f);
  }
  running.join();
  ASSERT_TRUE(code);
  ASSERT_TRUE(*code) << code->error().message;
  EXPECT_EQ(**code, 0);
  ASSERT_TRUE(RemoveAll(backup)) << "deleted once the program has ended";
  EXPECT_FALSE(Lstat(old));
}

}  // namespace
}  // namespace platform
