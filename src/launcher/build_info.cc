#include "launcher/build_info.h"

namespace launcher {

std::string_view BuildVersion() { return RODIZUDIZI_VERSION; }
std::string_view BuiltinBaseURL() { return RODIZUDIZI_BASE_URL; }
std::string_view BuiltinPublicKey() { return RODIZUDIZI_PUBLIC_KEY; }

}  // namespace launcher
