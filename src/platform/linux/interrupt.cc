// Console interrupts through a self-pipe: the handler only writes one byte, and a watcher thread
// turns the first byte into the context's cancellation.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/mutex.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr char kInterruptByte = 'i';
constexpr char kStopByte = 'q';
constexpr int kSignals[] = {SIGINT, SIGQUIT};

// The pipe lives as long as the process: a handler that already read the write end's number
// when the watch was disarmed may still write to it, which must never reach a reused descriptor.
// Stale bytes are drained when the next watch is armed.
std::atomic<int> gWriteFd{-1};
base::Mutex gArmMu;  // also serialises the pipe's creation
int gReadFd GUARDED_BY(gArmMu) = -1;
bool gArmed GUARDED_BY(gArmMu) = false;

void onInterrupt(int) {
  const int saved = errno;
  const int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // A full pipe already holds an interrupt; dropping this one changes nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &kInterruptByte, 1);
  }
  errno = saved;
}

Status ensurePipe() REQUIRES(gArmMu) {
  if (gReadFd >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(SysError("pipe", "interrupt watch", errno));
  }
  gReadFd = fds[0];
  gWriteFd.store(fds[1]);
  return {};
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void watch(int fd, base::Context ctx) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStopByte) return;
      // Cancelling twice is harmless, so later interrupts need no bookkeeping.
      ctx.Cancel();
    }
  }
}

}  // namespace

struct InterruptWatch::State {
  struct sigaction old[std::size(kSignals)]{};
  std::jthread watcher;
};

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::InterruptWatch(InterruptWatch&&) noexcept = default;

InterruptWatch& InterruptWatch::operator=(InterruptWatch&& other) noexcept {
  if (this != &other) {
    InterruptWatch gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  base::MutexLock lock(gArmMu);
  for (size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &state_->old[i], nullptr);
  const int fd = gWriteFd.load();
  // The pipe cannot be full of our own bytes while the watcher reads it; retry if it briefly is.
  while (::write(fd, &kStopByte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  state_->watcher.join();
  gArmed = false;
}

Result<InterruptWatch> WatchInterrupts(const base::Context& ctx) {
  base::MutexLock lock(gArmMu);
  if (gArmed) return base::Fail("console interrupts are already watched");
  if (auto s = ensurePipe(); !s) return std::unexpected(s.error());
  drain(gReadFd);

  auto state = std::make_unique<InterruptWatch::State>();
  state->watcher = std::jthread(watch, gReadFd, ctx);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // Restarted calls keep a pending read of standard input (the pause after a failure) waiting.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &sa, &state->old[i]) != 0) {
      const int err = errno;
      for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &state->old[j], nullptr);
      while (::write(gWriteFd.load(), &kStopByte, 1) < 0 && errno == EINTR) {
      }
      state->watcher.join();
      return std::unexpected(SysError("sigaction", "interrupt watch", err));
    }
  }
  gArmed = true;
  return InterruptWatch(std::move(state));
}

}  // namespace platform
