// Verification: the step between the build and the commit that hashes every staged file against
// the new manifest, so that nothing that differs from the release is ever installed.
#pragma once

#include <string_view>
#include <vector>

#include "patch/manifest.h"

namespace patch {

struct updater;

// The entries of list whose staged copy is missing, of the wrong size or of the wrong SHA-256,
// in list order. The digest of a file that the last build pass hashed whole (u.built) is taken
// from there; every other staged file is read and hashed.
[[nodiscard]] std::vector<File> verifyAll(updater& u, std::string_view version,
                                          const std::vector<File>& list);

}  // namespace patch
