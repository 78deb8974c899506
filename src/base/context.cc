/*
 * Each context holds a shared std::stop_source, and Child() links a new source to its parent's
 * through a stop callback. A stop request therefore travels down the tree and not up, while Err,
 * Wait and Token read the context's own source.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace base {

struct Context::State {
  std::stop_source source;
  // Cancels this state when the parent's is cancelled; deregisters when this state dies.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::Child() const {
  Context child;
  // The callback captures a copy of the stop source, not the child's state: that state owns the
  // callback, so holding it there would be a cycle that is never freed.
  std::stop_source childSource = child.state_->source;
  // If the parent is already stopped, the callback runs inside this emplace and the child starts
  // out cancelled.
  child.state_->parentLink.emplace(state_->source.get_token(),
                                   [childSource]() mutable { childSource.request_stop(); });
  return child;
}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Cancelled() const { return state_->source.stop_requested(); }

Status Context::Err() const {
  if (Cancelled()) return std::unexpected(kErrCancelled);
  return {};
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

Status Context::Wait(std::chrono::nanoseconds duration) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so a spurious wake-up does not end the wait.
  cv.wait_for(lock, Token(), duration, [] { return false; });
  return Err();
}

}  // namespace base
