// The single-instance lock of an install root: the file state/launcher.lock, created
// exclusively, holding the holder's process ID, and kept fresh by a refresh task that sets its
// times every 10 seconds. A lock file last refreshed more than 120 seconds ago belonged to a
// launcher that died; it is taken over.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace launcher {

inline constexpr std::chrono::seconds kLockRefresh{10};
inline constexpr std::chrono::seconds kLockStale{120};
// The longest wait for another launcher's turn at the lock file, which takes it milliseconds.
// A launcher kept longer than that is stuck, and counts as running.
inline constexpr std::chrono::seconds kLockTurn{10};

// A held lock. Owned by the run's flow, which alone calls release; the refresh task shares only
// the file's path and the stop signal.
class heldLock {
 public:
  heldLock(std::string path, std::chrono::nanoseconds period);
  ~heldLock() { release(); }
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;

  // Stops the refresh task and deletes the lock file (a failure is ignored). Only the first call
  // does anything, so a lock file that another launcher creates afterwards is never touched.
  void release();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool released_ = false;
  std::jthread refresher_;
};

// Test seams of takeLock; the defaults are the real behaviour.
struct lockHooks {
  std::chrono::nanoseconds period = kLockRefresh;  // of the refresh task
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::function<void()> beforeTakeover;  // runs after a stale lock was seen, before it is removed
  std::chrono::nanoseconds turnLimit = kLockTurn;
};

// Takes the lock of the install root, or fails with "another RoDizudizi is already running (if
// not, delete <path>)", or with kErrCancelled when interrupt is cancelled while it waits for
// another launcher's turn.
[[nodiscard]] base::Result<std::unique_ptr<heldLock>> takeLock(
    std::string_view root, const lockHooks& hooks = {},
    const base::Context& interrupt = base::Context());

}  // namespace launcher
