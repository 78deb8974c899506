// Processes, console events and held files on Windows. The child process is this test program
// itself, started with the environment variable PLATFORM_TEST_CHILD naming what it should do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "platform/platform.h"
#include "platform/windows/console.h"
#include "platform/windows/win.h"
#include "testing/temp_dir.h"
// After windows.h, which win.h includes.
#include <winioctl.h>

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
  if (kind == "turn") {
    // "turn <folder>|<file>": holds the folder until the file appears, then dies holding it.
    const std::string folder = rest.substr(0, rest.find('|'));
    const std::string file = rest.substr(folder.size() + 1);
    auto hold = HoldFolder(folder);
    if (!hold) std::_Exit(98);
    { auto f = Open(file + ".started", OpenMode::kReadWriteTrunc); }
    while (!Lstat(file)) std::this_thread::sleep_for(5ms);
    std::_Exit(0);
  }
  if (kind == "outlive") {
    // "outlive <file>": says that it runs, and once the file appears, that it still does.
    { auto f = Open(rest + ".started", OpenMode::kReadWriteTrunc); }
    while (!Lstat(rest)) std::this_thread::sleep_for(5ms);
    { auto f = Open(rest + ".survived", OpenMode::kReadWriteTrunc); }
    std::_Exit(0);
  }
  if (kind == "launch") {
    // "launch <file>": starts an "outlive <file>" child as the launcher starts the game, then
    // ends at once.
    const childEnv grandchild("outlive " + rest);
    Command cmd = childCommand(Dir(rest), {});
    cmd.nullStdio = true;
    cmd.detached = true;
    std::_Exit(StartProcess(cmd) ? 0 : 97);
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

// A program whose manifest asks to run as administrator (740) is told apart from other failures,
// for the launcher never starts anything elevated.
TEST(ProcessTest, ElevationRequiredIsNamed) {
  const Error err = SysError("exec", "C:\\game.exe", 740);
  EXPECT_EQ(err.sys, SysCode::kElevationRequired);
  EXPECT_EQ(SysNumberOf(SysCode::kElevationRequired), 740);
  EXPECT_TRUE(err.message.starts_with("exec C:\\game.exe: ")) << err.message;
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

// What a player's PC has open while the launcher takes its turn, one at a time (they do not all
// go together: a folder held without sharing cannot be any console's current folder): a command
// prompt whose current folder is the held folder, a tool that holds the folder itself without
// sharing, a viewer that reads a file in it (sharing only reading). None of them keeps a hold
// from being taken at once. Only another hold does: the wait for it ends at its limit, naming
// the folder, or on an interrupt.
TEST(FolderHoldTest, OnlyAnotherHoldKeepsAHold) {
  testenv::TempDir dir("", "state Zoë");
  const std::string log = Join({dir.path(), "launcher.log"});
  {
    auto f = Open(log, OpenMode::kReadWriteTrunc);
    ASSERT_TRUE(f);
  }
  const base::Context never;
  enum other { kConsole, kTool, kViewer };
  for (const other o : {kTool, kViewer, kConsole}) {
    SCOPED_TRACE(o);
    const std::string release = Join({dir.path(), "release"});
    HANDLE h = INVALID_HANDLE_VALUE;
    std::jthread console;
    // Whatever fails below, the handle is closed and the child has ended before its folder goes.
    const base::ScopeGuard letGo([&] {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      if (console.joinable()) {
        (void)Open(release, OpenMode::kCreateExclusive);
        console.join();
      }
    });
    if (o == kConsole) {
      const childEnv env("hold " + release);
      console = std::jthread([&] { (void)RunProcess(childCommand(dir.path(), {})); });
      (void)awaitFile(release + ".started");
    } else if (o == kTool) {
      h = ::CreateFileW(win::ApiPath(dir.path()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
    } else {
      h = ::CreateFileW(win::ApiPath(log).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }

    auto first = HoldFolder(dir.path(), never, 0ns);
    ASSERT_TRUE(first) << first.error().message;

    auto late = HoldFolder(dir.path(), never, 100ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message,
              "lock " + dir.path() + ": held by another for more than 100 ms");

    const base::Context interrupt;
    std::jthread ctrlC([&] {
      std::this_thread::sleep_for(100ms);
      interrupt.Cancel();
    });
    auto interrupted = HoldFolder(dir.path(), interrupt, 60s);
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(base::Is(interrupted.error(), base::kErrCancelled)) << interrupted.error().message;

    *first = FolderHold();
    EXPECT_TRUE(HoldFolder(dir.path(), never, 0ns)) << "free again once dropped";
  }
}

// Holds exclude each other across processes, and a process that dies holding one lets it go.
TEST(FolderHoldTest, AnotherProcessHoldsUntilItDies) {
  testenv::TempDir dir;
  const std::string held = Join({dir.path(), "held"});
  ASSERT_TRUE(MakeDirs(held));
  const std::string release = Join({dir.path(), "release"});
  const childEnv env("turn " + held + "|" + release);
  ASSERT_TRUE(StartProcess(childCommand(dir.path(), {})));
  (void)awaitFile(release + ".started");
  const base::Context never;
  auto refused = HoldFolder(held, never, 200ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "lock " + held + ": held by another for more than 200 ms");
  {
    auto f = Open(release, OpenMode::kCreateExclusive);
    ASSERT_TRUE(f);
  }
  auto taken = HoldFolder(held, never, 30s);
  EXPECT_TRUE(taken) << taken.error().message;
}

// The game is started out of a job object that kills its members when it is closed (as a
// launcher's launcher may run it), where the job allows that: the game outlives the job. A job
// that allows no leaving still gets the game started, inside it.
TEST(ProcessTest, TheGameOutlivesAJobThatKillsItsMembers) {
  for (const bool mayLeave : {true, false}) {
    testenv::TempDir dir;
    const std::string marker = Join({dir.path(), "game"});
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (mayLeave ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    ASSERT_TRUE(
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    // The launcher's stand-in, put into the job before it runs a single instruction.
    const childEnv env("launch " + marker);
    std::wstring line = win::Wide(WindowsCommandLine(childCommand(dir.path(), {}).args));
    const std::wstring program = win::ApiPath(ExecutablePath().value());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(job);
      GTEST_SKIP() << "this system puts no process into a job";
    }
    ::ResumeThread(pi.hThread);
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "the start failed; may leave: " << mayLeave;
    (void)awaitFile(marker + ".started");
    ::CloseHandle(job);  // kills what is left in the job
    std::this_thread::sleep_for(200ms);
    {
      auto f = Open(marker, OpenMode::kCreateExclusive);
      ASSERT_TRUE(f);
    }
    if (mayLeave) EXPECT_EQ(awaitFile(marker + ".survived"), "");
  }
}

// A folder junction (a player's mklink /J) is removed as a link: the folder it points to and
// what is in it stay. RemoveAll of a folder holding one does the same.
TEST(FileTest, AJunctionIsRemovedAloneNeverItsTarget) {
  testenv::TempDir dir;
  const std::string target = Join({dir.path(), "elsewhere"});
  const std::string kept = Join({target, "game.pak"});
  ASSERT_TRUE(MakeDirs(target));
  {
    auto f = Open(kept, OpenMode::kReadWriteTrunc);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("kept"));
  }
  const auto makeJunction = [&](const std::string& link) {
    if (!MakeDirs(link)) return false;
    HANDLE h = ::CreateFileW(win::ApiPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // A mount-point reparse buffer: the substitute name (\??\ and the target), then an empty
    // print name, each ending in a null.
    const std::wstring sub = L"\\??\\" + win::Wide(target);
    std::vector<char> buf(8 + 8 + (sub.size() + 2) * sizeof(wchar_t));
    auto put16 = [&](size_t at, size_t v) {
      const auto u = static_cast<uint16_t>(v);
      std::memcpy(buf.data() + at, &u, 2);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, buf.size() - 8);
    put16(8, 0);
    put16(10, sub.size() * sizeof(wchar_t));
    put16(12, (sub.size() + 1) * sizeof(wchar_t));
    put16(14, 0);
    std::memcpy(buf.data() + 16, sub.c_str(), sub.size() * sizeof(wchar_t));
    DWORD n = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                      static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
    ::CloseHandle(h);
    return ok != FALSE;
  };
  const std::string link = Join({dir.path(), "game"});
  if (!makeJunction(link)) GTEST_SKIP() << "this system makes no junctions";
  ASSERT_EQ(Lstat(link)->type, FileType::kSymlink);
  ASSERT_EQ(ReadFile(Join({link, "game.pak"})).value_or(""), "kept");
  Status removed = Remove(link);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(Lstat(link));
  EXPECT_EQ(ReadFile(kept).value_or(""), "kept");

  const std::string parent = Join({dir.path(), "root"});
  ASSERT_TRUE(MakeDirs(parent));
  ASSERT_TRUE(makeJunction(Join({parent, "game"})));
  Status all = RemoveAll(parent);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_FALSE(Lstat(parent));
  EXPECT_EQ(ReadFile(kept).value_or(""), "kept");
}

}  // namespace
}  // namespace platform
