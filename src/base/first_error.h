// The first error of work that runs on several threads at once.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

// Keeps the first error set and drops the later ones. Set is safe from any thread; Take reads
// the slot once every thread that may set it has ended. No other lock is taken while its own is
// held.
class FirstError {
 public:
  FirstError() = default;
  FirstError(const FirstError&) = delete;
  FirstError& operator=(const FirstError&) = delete;

  // Keeps e unless an error is kept already; true when e is the one kept.
  bool Set(Error e) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (err_) return false;
    err_ = std::move(e);
    return true;
  }

  // Whether an error is kept, so that work not yet started can be skipped.
  [[nodiscard]] bool Failed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return err_.has_value();
  }

  // The error kept, if any; the slot is empty afterwards.
  [[nodiscard]] std::optional<Error> Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  Mutex mu_;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

}  // namespace base
