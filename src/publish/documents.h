// The texts the publisher writes into a store besides the channel pointer (patch::EncodePointer):
// manifests and signatures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "patch/manifest.h"

namespace publish {

// The manifest file's bytes: the launcher's compact JSON form and a line feed. These are the
// bytes that are hashed and signed.
std::string ManifestBytes(const patch::Manifest& m);

// The signature file of manifest bytes: 128 hexadecimal digits and a line feed.
[[nodiscard]] base::Result<std::string> SignManifest(std::string_view privateKey,
                                                     std::string_view manifestBytes);

// True when both manifests describe the same release content: launch file, and every file's
// path, size, digest, chunks, self and executable marks, in order, and the empty folders.
// Free-text members do not count.
bool SameContent(const patch::Manifest& a, const patch::Manifest& b);

// A version to publish or promote: patch::CheckStoreName's rule, which launchers hold a store's
// versions to, and then only ASCII letters, digits, ".", "_", "+" and "-", so that it is a plain
// file name on every system and in every address.
[[nodiscard]] base::Status CheckVersion(std::string_view version);

}  // namespace publish
