/*
 * Guards record themselves by appending a tag to one string, so the finished text shows which
 * guards ran, how often and in what order.
 */
#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Appends its steps to out, leaving through the exit given.
void steps(std::string& out, int exit) {
  const ScopeGuard first([&] { out += "[first]"; });
  out += "a";
  if (exit == 1) return;
  {
    const ScopeGuard inner([&] { out += "[inner]"; });
    out += "b";
    // This return leaves both scopes, so inner runs before first; second is not yet constructed
    // and adds nothing.
    if (exit == 2) return;
  }
  const ScopeGuard second([&] { out += "[second]"; });
  out += "c";
}

TEST(ScopeGuardTest, RunsOnceOnEveryPathLatestFirst) {
  const struct {
    int exit;
    std::string want;
  } cases[] = {
      {1, "a[first]"},
      {2, "ab[inner][first]"},
      {3, "ab[inner]c[second][first]"},
  };
  for (const auto& c : cases) {
    std::string out;
    steps(out, c.exit);
    EXPECT_EQ(out, c.want) << "exit " << c.exit;
  }
}

}  // namespace
}  // namespace base
