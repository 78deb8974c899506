// The update engine's single entry point.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "patch/options.h"

namespace patch {

// Brings the install root opts.Root to the release that the channel names: finishes or undoes an
// interrupted commit, resolves and authenticates the new manifest, builds the changed files in
// the staging folder (rebuilding once the files that fail verification), and commits them under a
// journal. Cancelling ctx stops the downloads and the build; the next run resumes them. Runs on
// the caller's thread and starts and joins its own download workers.
[[nodiscard]] base::Result<UpdateResult> Update(const base::Context& ctx, Options opts);

}  // namespace patch
