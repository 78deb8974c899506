// The update engine's single entry point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// What a check found, without updating.
struct CheckResult {
  std::string From;  // the installed version; empty when none or unreadable
  std::string To;    // the version the channel names
  bool UpToDate = false;
  // Bytes an update would download now: the objects of the chunks no local file holds.
  int64_t Download = 0;
  std::optional<base::Error> InstalledError;  // why installed.json could not be read
};

// The first steps of Update, up to the plan: finishes or undoes an interrupted commit, resolves
// and authenticates the release the channel names and compares it with what is installed.
// Changes nothing else on disk but the records of signed channels and trust.
[[nodiscard]] base::Result<CheckResult> Check(const base::Context& ctx, Options opts);

}  // namespace patch
