// Release resolution: from the configured channel to the authenticated manifest it names.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "patch/fetcher.h"
#include "patch/manifest.h"

namespace patch {

struct updater;

// A release's manifest and the exact bytes it was parsed from, which become the installed
// manifest unchanged.
struct fetchedManifest {
  Manifest manifest;
  std::string bytes;
};

// Reads the channel pointer, then the manifest it names, and proves the manifest is that
// release: its SHA-256 must be the pointer's digest, it must carry a valid Ed25519 signature when
// the run has a public key, it must validate, and its version must be the pointer's. The digest
// is tested before the signature is even requested, and both before the manifest is parsed.
// Download errors come back unchanged. Every download ends by the deadline (none by default).
// Writes nothing to disk. Runs on the driver's thread.
[[nodiscard]] base::Result<fetchedManifest> fetchManifest(updater& u, const base::Context& ctx,
                                                          deadline by = {});

}  // namespace patch
