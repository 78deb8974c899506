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

}  // namespace launcher
