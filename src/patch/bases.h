// The base addresses of one run's release store: the configured base first, then its mirrors in
// the order given, each with a mark set when it failed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace patch {

// One base that was marked failed, and why.
struct failedBase {
  std::string address;
  base::Error why;
};

// Shared by every download of a run, the build's tasks included; every operation is thread-safe.
// Requests go to current(); a base that fails is marked for the rest of the run so later requests
// skip it. One base always stays unmarked: when only one is left, its failures are ordinary
// failures of the request, retried as they would be with a single base.
class storeBases {
 public:
  // addresses: at least one; the first is the configured base address.
  explicit storeBases(std::vector<std::string> addresses);
  storeBases(const storeBases&) = delete;
  storeBases& operator=(const storeBases&) = delete;

  [[nodiscard]] size_t size() const { return addresses_.size(); }
  [[nodiscard]] const std::string& address(size_t i) const { return addresses_[i]; }

  // The first base that is not marked failed.
  [[nodiscard]] size_t current() const;
  // Whether base i is the only one not marked failed, so that a request on it must spend its own
  // retries rather than move on.
  [[nodiscard]] bool last(size_t i) const;
  [[nodiscard]] bool failed(size_t i) const;

  // Marks base i failed with why. True when i is marked now or was already; false, marking
  // nothing, when i is the only unmarked base.
  bool fail(size_t i, const base::Error& why);

  // The bases marked since the last call, in the order they were marked (for the run's log,
  // which only the driver's thread writes).
  [[nodiscard]] std::vector<failedBase> takeFailures();

 private:
  const std::vector<std::string> addresses_;
  mutable base::Mutex mu_;                    // innermost lock: nothing else is taken in it
  std::vector<char> failed_ GUARDED_BY(mu_);  // per base: 1 when marked
  size_t unmarked_ GUARDED_BY(mu_);
  std::vector<failedBase> news_ GUARDED_BY(mu_);
};

}  // namespace patch
