#include "launcher/lock.h"

#include <condition_variable>
#include <mutex>
#include <random>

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

std::string asideName(const std::string& path) {
  std::random_device rd;
  const uint64_t r = (uint64_t{rd()} << 32) | rd();
  return fmt::format("{}.{}.{:016x}.stale", path, platform::ProcessId(), r);
}

enum class takeover { kRetry, kGiveUp };

// Removes the stale lock file at path. Deleting it by name could remove a fresh lock that another
// launcher created after taking the same stale file over; so the file is first renamed to a name
// of our own, which only one launcher can do to one file, and its age is checked again there.
// A fresh file found that way is another launcher's new lock and goes back in place.
takeover removeStale(const std::string& path, const lockHooks& hooks) {
  if (hooks.beforeTakeover) hooks.beforeTakeover();
  const std::string aside = asideName(path);
  if (auto moved = platform::Rename(path, aside); !moved) {
    // Gone already: someone else took it away; the next create decides.
    if (base::HasKind(moved.error(), base::ErrorKind::kNotFound)) return takeover::kRetry;
    return takeover::kGiveUp;
  }
  if (auto info = platform::Stat(aside); info && isStale(info->modified, hooks)) {
    (void)platform::Remove(aside);
    return takeover::kRetry;
  }
  // If yet another lock appeared meanwhile, the moved one cannot go back; it stays aside and its
  // holder's refreshes no longer reach it.
  (void)platform::RenameNoReplace(aside, path);
  return takeover::kGiveUp;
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

base::Result<std::unique_ptr<heldLock>> lock(std::string_view root, const lockHooks& hooks) {
  const std::string path = platform::Join({root, "state", kLockName});
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto f = platform::Open(path, platform::OpenMode::kCreateExclusive, 0644)) {
      (void)f->Write(fmt::format("{}", platform::ProcessId()));
      (void)f->Close();
      return std::make_unique<heldLock>(path, hooks.period);
    }
    auto info = platform::Stat(path);
    if (!info || !isStale(info->modified, hooks)) break;
    if (removeStale(path, hooks) == takeover::kGiveUp) break;
  }
  return base::Fail("another RoDizudizi is already running (if not, delete {})", path);
}

}  // namespace launcher
