// Release resolution: from the configured channel to the authenticated manifest it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "patch/fetcher.h"
#include "patch/manifest.h"

namespace patch {

struct updater;

// How far past its expiry a signed channel pointer is still accepted, for players whose clock is
// wrong by hours.
inline constexpr std::chrono::seconds kClockTolerance = std::chrono::hours(24);

// A release's manifest and the exact bytes it was parsed from, which become the installed
// manifest unchanged.
struct fetchedManifest {
  Manifest manifest;
  std::string bytes;
};

// Reads the channel pointer and, with a public key, proves it: a signed pointer must verify, be
// signed for this channel, not have expired (kClockTolerance allowed) and not go back in
// sequence; an unsigned one is accepted only while the channel has never been seen signed and
// signed channels are not required. Then reads the manifest it names and proves it is that
// release: its SHA-256 must be the pointer's digest, it must carry a valid Ed25519 signature when
// the run has a public key, it must validate, and its version must be the pointer's. The digest
// is tested before the signature is even requested, and both before the manifest is parsed.
// Download errors come back unchanged. Every download ends by the deadline (none by default).
// Writes nothing to disk except the records of signed channels and trust. Runs on the driver's
// thread.
//
// When the proven pointer names the installed release (its version, and the SHA-256 of the
// exact bytes of installed, which were proven when they were installed), that release is the
// answer: neither the manifest nor its signature is requested.
[[nodiscard]] base::Result<fetchedManifest> fetchManifest(
    updater& u, const base::Context& ctx, deadline by = {},
    const InstalledRelease* installed = nullptr);

}  // namespace patch
