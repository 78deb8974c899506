/*
 * Builds the report on the installed and the available version. checkStatus starts from
 * blankStatus and fills it from patch::Check. If no base address is set, or the options or the
 * check fail, the report carries that error and the installed version is read from the install
 * folder instead.
 */
#include "launcher/status.h"

#include "launcher/handoff.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "patch/update.h"

namespace launcher {

statusReport blankStatus(const settings& s) {
  statusReport r;
  r.channel = s.channel.empty() ? std::string(patch::kDefaultChannel) : s.channel;
  return r;
}

statusReport checkStatus(const settings& s, const base::Context& interrupt, const logFunc& log) {
  statusReport r = blankStatus(s);
  // A placeholder; each of the three branches below assigns got before it is read.
  base::Result<patch::CheckResult> got = std::unexpected(base::Error());
  if (s.base.empty()) {
    got = base::Fail("no download address is configured");
  } else if (auto opts = updateOptions(s, log)) {
    got = patch::Check(interrupt, std::move(*opts));
  } else {
    got = std::unexpected(std::move(opts.error()));
  }
  if (got) {
    if (!got->From.empty()) r.installed = got->From;
    r.available = got->To;
    r.download = got->Download;
    // An unreadable installed manifest does not fail the check: the available version is still
    // reported beside the error.
    if (got->InstalledError) {
      r.error = fmt::format("installed manifest unreadable ({})", *got->InstalledError);
    }
    return r;
  }
  r.error = got.error().message;
  // Read after the check, which has finished or undone an interrupted commit.
  if (auto installed = patch::Installed(s.root); installed && *installed) {
    r.installed = (*installed)->Version;
  } else if (!installed) {
    // Appends to the error set above, so both reasons are reported.
    r.error = fmt::format("{}; installed manifest unreadable ({})", *r.error, installed.error());
  }
  return r;
}

}  // namespace launcher
