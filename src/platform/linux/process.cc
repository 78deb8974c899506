// Starting processes with fork and execve.
//
// A failure in the child between fork and exec travels back through a close-on-exec pipe: the
// parent reads nothing when exec succeeded (the pipe closed with it) and a childFailure record
// when it did not. After fork the child only makes async-signal-safe calls, so everything it
// needs is prepared beforehand.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

enum class stage : int { kNone, kSession, kFork, kDir, kStdio, kExec };

// A file descriptor, closed when its owner goes (a moved-from one holds none).
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFd(ownedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;

  int get() const { return fd_; }
  // Closes it now: the parent's write end of the report pipe, before the child's report is read.
  void reset() { *this = ownedFd(); }

 private:
  int fd_ = -1;
};

struct childFailure {
  stage where = stage::kNone;
  int err = 0;
};

// What the child needs, ready before fork.
struct prepared {
  std::string program;  // absolute, since the child changes its folder before exec
  std::vector<std::string> args;
  std::vector<char*> argv;  // into args; filled by pointArgv once p has its final place
  ownedFd nullFd;           // the null device, when the child's stdio goes there
  sigset_t mask{};          // the caller's signal mask, which the program inherits
};

// Moves fd above the standard streams, so dup2 onto 0, 1 and 2 in the child cannot hit it.
Result<ownedFd> aboveStdio(ownedFd fd) {
  if (fd.get() > 2) return fd;
  ownedFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (moved.get() < 0) return std::unexpected(SysError("fcntl", "", errno));
  return moved;
}

// A close-on-exec pipe with both ends above the standard streams.
struct reportPipe {
  ownedFd read, write;
};

Result<reportPipe> openReportPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", "", errno));
  ownedFd readEnd(fds[0]), writeEnd(fds[1]);
  auto r = aboveStdio(std::move(readEnd));
  if (!r) return std::unexpected(r.error());
  auto w = aboveStdio(std::move(writeEnd));
  if (!w) return std::unexpected(w.error());
  return reportPipe{std::move(*r), std::move(*w)};
}

Result<prepared> prepare(const Command& cmd) {
  prepared p;
  if (cmd.program.empty()) return base::Fail("exec: no program given");
  p.program = cmd.program;
  if (p.program.front() != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return std::unexpected(SysError("getcwd", cmd.program, errno));
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    // Not cleaned: "a/../b" must mean what the system makes of it.
    p.program = cwd + "/" + p.program;
  }
  p.args = cmd.args;
  if (p.args.empty()) p.args.push_back(cmd.program);
  if (cmd.nullStdio) {
    ownedFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(SysError("open", "/dev/null", errno));
    auto moved = aboveStdio(std::move(fd));
    if (!moved) return std::unexpected(moved.error());
    p.nullFd = std::move(*moved);
  }
  return p;
}

void pointArgv(prepared& p) {
  p.argv.clear();
  for (std::string& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
}

[[noreturn]] void childFail(int reportFd, stage where, int err) {
  const childFailure f{where, err};
  // Best effort: the parent sees a bare end of the pipe otherwise and reports an unknown failure.
  [[maybe_unused]] const ssize_t n = ::write(reportFd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child after fork: async-signal-safe calls only.
[[noreturn]] void execChild(const prepared& p, const std::string& dir, int reportFd) {
  // Handlers of the parent (the interrupt watch) must not run in the child before exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) childFail(reportFd, stage::kDir, errno);
  if (p.nullFd.get() >= 0) {
    for (int target = 0; target <= 2; ++target) {
      if (::dup2(p.nullFd.get(), target) < 0) childFail(reportFd, stage::kStdio, errno);
    }
  }
  ::sigprocmask(SIG_SETMASK, &p.mask, nullptr);
  ::execve(p.program.c_str(), p.argv.data(), environ);
  childFail(reportFd, stage::kExec, errno);
}

// Reads the child's failure record; none when the pipe closed empty (exec succeeded).
childFailure readReport(int fd) {
  childFailure f;
  char* at = reinterpret_cast<char*>(&f);
  size_t got = 0;
  while (got < sizeof f) {
    const ssize_t n = ::read(fd, at + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return {};
  if (got < sizeof f) return {stage::kExec, EIO};
  return f;
}

Error failureError(const childFailure& f, const Command& cmd) {
  switch (f.where) {
    case stage::kSession:
      return SysError("setsid", cmd.program, f.err);
    case stage::kFork:
      return SysError("fork", cmd.program, f.err);
    case stage::kDir:
      return SysError("chdir", cmd.dir, f.err);
    case stage::kStdio:
      return SysError("dup2", "/dev/null", f.err);
    default:
      return SysError("exec", cmd.program, f.err);
  }
}

Result<int> waitFor(pid_t pid, const Command& cmd) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(SysError("wait", cmd.program, errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return base::Fail("wait {}: unexpected status {}", cmd.program, status);
}

// Forks with every signal blocked, so no handler of ours runs in the child before it has reset
// them; the parent's mask is restored right after.
pid_t forkQuietly(const sigset_t& callerMask) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    errno = err;
  }
  return pid;
}

}  // namespace

Status StartProcess(const Command& cmd) {
  auto p = prepare(cmd);
  if (!p) return std::unexpected(p.error());
  auto pipe = openReportPipe();
  if (!pipe) return std::unexpected(pipe.error());
  const int writeFd = pipe->write.get();
  ::pthread_sigmask(SIG_SETMASK, nullptr, &p->mask);
  pointArgv(*p);

  // Double fork: the middle process ends at once and is reaped here, so the program is adopted
  // by init and never lingers as our zombie.
  const pid_t middle = forkQuietly(p->mask);
  if (middle == 0) {
    if (cmd.detached && ::setsid() < 0) childFail(writeFd, stage::kSession, errno);
    const pid_t child = ::fork();
    if (child < 0) childFail(writeFd, stage::kFork, errno);
    if (child == 0) execChild(*p, cmd.dir, writeFd);
    ::_exit(0);
  }
  const int forkErr = errno;
  // Only the child keeps a write end, so the read below ends when it execs or exits.
  pipe->write.reset();
  p->nullFd.reset();
  if (middle < 0) return std::unexpected(SysError("fork", cmd.program, forkErr));
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const childFailure f = readReport(pipe->read.get());
  if (f.where != stage::kNone) return std::unexpected(failureError(f, cmd));
  return {};
}

Result<int> RunProcess(const Command& cmd) {
  auto p = prepare(cmd);
  if (!p) return std::unexpected(p.error());
  auto pipe = openReportPipe();
  if (!pipe) return std::unexpected(pipe.error());
  const int writeFd = pipe->write.get();
  ::pthread_sigmask(SIG_SETMASK, nullptr, &p->mask);
  pointArgv(*p);

  const pid_t pid = forkQuietly(p->mask);
  if (pid == 0) {
    if (cmd.detached && ::setsid() < 0) childFail(writeFd, stage::kSession, errno);
    execChild(*p, cmd.dir, writeFd);
  }
  const int forkErr = errno;
  pipe->write.reset();
  p->nullFd.reset();
  if (pid < 0) return std::unexpected(SysError("fork", cmd.program, forkErr));
  const childFailure f = readReport(pipe->read.get());
  if (f.where != stage::kNone) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failureError(f, cmd));
  }
  return waitFor(pid, cmd);
}

}  // namespace platform
