// The platform files' side of SetFaultHook.
#pragma once

#include <string_view>

namespace platform {

// The errno that the installed fault hook chooses for op on path, or 0 (also when none is
// installed).
int InjectedFault(std::string_view op, std::string_view path);

}  // namespace platform
