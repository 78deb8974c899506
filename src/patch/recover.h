// Recovery: the first step of every update run, which brings an install root that a crash left
// in the middle of a commit back to one whole release (commit.h describes the journal). Runs on
// the update run's own thread. What it does with each kind of journal: doc/formats.md, "Commit
// journal".
#pragma once

#include "base/error.h"
#include "patch/commit.h"
#include "patch/layout.h"

namespace patch {

// Brings an install root with a journal back to one whole release: a commit cut off before its
// last step is rolled back, one cut off after it is finished. Without a journal it only deletes a
// leftover installed.next.json.
[[nodiscard]] Status recover(const Layout& l, const commitHooks& hooks);

}  // namespace patch
