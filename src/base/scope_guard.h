// Code that runs when a scope ends, on every path out of it.
#pragma once

#include <utility>

namespace base {

// Calls fn once when it is destroyed: at the end of the enclosing scope, whichever way it is
// left. Guards declared later run first. Neither copied nor moved, so fn runs exactly once.
//
//   const base::ScopeGuard cancelChild([&] { child.Cancel(); });
template <typename Fn>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  Fn fn_;
};

}  // namespace base
