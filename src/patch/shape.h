// What a release says about the installed tree beside the files' bytes: which files are programs
// and which empty folders it holds. Applied after every commit, and also when the installed files
// are up to date, so that a lost executable bit or a deleted empty folder is put back by the next
// run (-verify or not). Runs on the update run's own thread.
#pragma once

#include <functional>
#include <string_view>

#include "patch/layout.h"
#include "patch/manifest.h"

namespace patch {

// Sets the executable bits (0755) of each installed file of next marked "x" that lacks them
// (nothing on Windows, where the bits mean nothing); deletes the empty folders of before that
// next no longer lists, while they are still empty; then makes each folder of next's "dirs" below
// the game folder. before is the release the commit replaced (none, or next itself, when nothing
// was replaced). Every step is a repair that a later run repeats, so failures are only logged:
// the installed files are whole either way.
void applyShape(const Layout& l, const Manifest& next, const Manifest* before,
                const std::function<void(std::string_view)>& log);

}  // namespace patch
