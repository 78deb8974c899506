// Values fixed when the launcher is built (CMake cache variables RODIZUDIZI_*).
#pragma once

#include <string_view>

namespace launcher {

// The version stamp printed by -version, "YYYY.MM.DD.HHMMSS".
std::string_view BuildVersion();
// The built-in download address of the release store; may be empty.
std::string_view BuiltinBaseURL();
// The built-in Ed25519 public key as 64 hexadecimal digits; may be empty.
std::string_view BuiltinPublicKey();
// Whether channel pointers must be signed from the first run on
// (RODIZUDIZI_REQUIRE_SIGNED_CHANNELS).
bool BuiltinRequireSignedChannels();

}  // namespace launcher
