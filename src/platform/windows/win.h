// What the Windows files share: UTF-8 <-> UTF-16 (text.h), paths as the wide calls want them,
// handles and FILETIMEs.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace platform::win {

// The wide form of a path for the file calls: absolute, with backslashes, and with the long-path
// prefix (\\?\ or \\?\UNC\) when a plain path would hit the 260-character limit.
std::wstring ApiPath(std::string_view path);

// The Error for GetLastError() of an operation on a path.
Error LastError(std::string_view op, std::string_view path);

inline HANDLE ToHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
inline NativeHandle FromHandle(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

// FILETIME (100 ns steps since 1601) <-> the system clock.
Clock::time_point FromFileTime(const FILETIME& ft);
FILETIME ToFileTime(Clock::time_point t);

}  // namespace platform::win
