#include "launcher/lock.h"

#include <condition_variable>
#include <mutex>

#include "patch/layout.h"
#include "platform/platform.h"

namespace launcher {
namespace {

using platform::Clock;

bool isStale(Clock::time_point modified, const lockHooks& hooks) {
  return hooks.now() - modified > kLockStale;
}

void refresh(std::stop_token stop, const std::string& path, std::chrono::nanoseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock held(mu);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    cv.wait_until(held, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    const auto tick = Clock::now();
    // A lock file deleted by hand stays deleted.
    (void)platform::SetTimes(path, tick, tick);
    next += period;
    // After a suspension the missed ticks are dropped, not caught up.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
  }
}

}  // namespace

heldLock::heldLock(std::string path, std::chrono::nanoseconds period)
    : path_(std::move(path)),
      refresher_([path = path_, period](std::stop_token stop) { refresh(stop, path, period); }) {}

void heldLock::release() {
  if (released_) return;
  released_ = true;
  refresher_.request_stop();
  // The task wakes at once on the stop signal; waiting for it means no refresh can touch a lock
  // file that the next launcher creates.
  if (refresher_.joinable()) refresher_.join();
  (void)platform::Remove(path_);
}

base::Result<std::unique_ptr<heldLock>> takeLock(std::string_view root, const lockHooks& hooks,
                                                 const base::Context& interrupt) {
  const std::string state = patch::MakeLayout(root).state;
  const std::string path = platform::Join({state, patch::kLockName});
  const auto refused = [&] {
    return base::Fail("another RoDizudizi is already running (if not, delete {})", path);
  };
  // Launchers that start together take turns at creating or taking over the lock file. Without
  // that, one could delete a stale file at the moment another had just replaced it with its own
  // fresh lock, and both would run. The system drops the hold when a launcher dies, so a crash
  // cannot leave it taken, and only launchers keep it: a player's window on the state folder
  // never delays a start.
  auto turn = platform::HoldFolder(state, interrupt, hooks.turnLimit);
  if (!turn) {
    if (base::Is(turn.error(), base::kErrCancelled)) return std::unexpected(turn.error());
    return refused();
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto f = platform::Open(path, platform::OpenMode::kCreateExclusive, 0644)) {
      (void)f->Write(fmt::format("{}", platform::ProcessId()));
      (void)f->Close();
      return std::make_unique<heldLock>(path, hooks.period);
    }
    auto info = platform::Lstat(path);
    if (!info) break;
    // Only a file this program made can be a lock; anything else (a link planted there, whose
    // target's times would count otherwise) is cleared away like a stale lock.
    const bool lockFile = info->type == platform::FileType::kRegular;
    if (lockFile && !isStale(info->modified, hooks)) break;
    if (hooks.beforeTakeover) hooks.beforeTakeover();
    if (auto gone = platform::Remove(path);
        !gone && !base::HasKind(gone.error(), base::ErrorKind::kNotFound)) {
      break;
    }
  }
  return refused();
}

}  // namespace launcher
