// Values fixed when the launcher is built (CMake cache variables RODIZUDIZI_*, through the
// header cmake/build_values.cmake writes).
#pragma once

#include <string_view>

namespace launcher {

// The version stamp printed by -version, "YYYY.MM.DD.HHMMSS": RODIZUDIZI_VERSION, or the time
// (UTC) of the build that compiled it.
std::string_view BuildVersion();
// The built-in download address of the release store; may be empty.
std::string_view BuiltinBaseURL();
// The built-in Ed25519 public key as 64 hexadecimal digits; may be empty.
std::string_view BuiltinPublicKey();
// Whether channel pointers must be signed from the first run on
// (RODIZUDIZI_REQUIRE_SIGNED_CHANNELS).
bool BuiltinRequireSignedChannels();

}  // namespace launcher
