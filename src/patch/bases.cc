/*
 * Marks are set and never cleared, so current() only moves forward, while unmarked_ counts the
 * zeros left in failed_.
 */
#include "patch/bases.h"

#include <utility>

namespace patch {

// addresses_ is declared first, so both sizes are read after the move.
storeBases::storeBases(std::vector<std::string> addresses)
    : addresses_(std::move(addresses)),
      failed_(addresses_.size(), 0),
      unmarked_(addresses_.size()) {}

size_t storeBases::current() const {
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < failed_.size(); ++i) {
    if (failed_[i] == 0) return i;
  }
  return 0;  // unreachable while one base stays unmarked
}

bool storeBases::last(size_t i) const {
  base::MutexLock lock(mu_);
  return failed_[i] == 0 && unmarked_ == 1;
}

bool storeBases::failed(size_t i) const {
  base::MutexLock lock(mu_);
  return failed_[i] != 0;
}

// With two bases, fail(0) gives true, then fail(1) false; repeating fail(0) adds no second news_
// entry.
bool storeBases::fail(size_t i, const base::Error& why) {
  base::MutexLock lock(mu_);
  if (failed_[i] != 0) return true;
  if (unmarked_ == 1) return false;
  failed_[i] = 1;
  --unmarked_;
  news_.push_back({addresses_[i], why});
  return true;
}

std::vector<failedBase> storeBases::takeFailures() {
  base::MutexLock lock(mu_);
  // Swapped out under the lock, so no mark is lost or returned twice.
  return std::exchange(news_, {});
}

}  // namespace patch
