// UTF-8 <-> UTF-16 at the system's door, for every Windows file that calls wide functions (the
// platform layer, and the transport's WinHTTP client). Without windows.h, so that including it
// brings in no system header.
#pragma once

#include <string>
#include <string_view>

namespace platform::win {

// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
std::wstring Wide(std::string_view text);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace platform::win
