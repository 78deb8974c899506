/*
 * Wraps the build's RODIZUDIZI_ macros in functions, so that callers link against them and need
 * not include the generated header.
 */
#include "launcher/build_info.h"

#include "launcher/build_values.h"

namespace launcher {

std::string_view BuildVersion() { return RODIZUDIZI_VERSION; }
std::string_view BuiltinBaseURL() { return RODIZUDIZI_BASE_URL; }
std::string_view BuiltinPublicKey() { return RODIZUDIZI_PUBLIC_KEY; }
bool BuiltinRequireSignedChannels() { return RODIZUDIZI_REQUIRE_SIGNED_CHANNELS != 0; }

}  // namespace launcher
