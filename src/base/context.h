// Cancellable contexts.
//
// A Context is a cheap, copyable handle to a shared cancellation state built on std::stop_source.
// Cancelling a context cancels every context derived from it with Child(); cancelling a child
// leaves its parent alone. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "base/error.h"

namespace base {

class Context {
 public:
  // A new root context, cancelled only through Cancel().
  Context();

  // A new context that is cancelled when this one is, or by its own Cancel().
  [[nodiscard]] Context Child() const;

  void Cancel() const;
  [[nodiscard]] bool Cancelled() const;
  // kErrCancelled once cancelled, otherwise success.
  [[nodiscard]] Status Err() const;
  [[nodiscard]] std::stop_token Token() const;

  // Waits for the duration or until the context is cancelled, whichever comes first.
  // Returns kErrCancelled if it was cancelled.
  [[nodiscard]] Status Wait(std::chrono::nanoseconds duration) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
