// What the Windows file code shares between its files: opening one file with the checks that Open
// makes, and a folder handle held while a file below it is opened.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/hooks.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace platform {

// The File for a handle just opened at path (a friend of File).
File fileOf(NativeHandle h, std::string_view path, OpenMode mode);

}  // namespace platform

namespace platform::win {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle closed when it goes. For a folder held open while a file below it is opened: without
// FILE_SHARE_DELETE nobody can rename or delete it meanwhile, so no link can take its place.
struct heldFolder {
  HANDLE h = INVALID_HANDLE_VALUE;
  heldFolder() = default;
  heldFolder(heldFolder&& other) noexcept : h(std::exchange(other.h, INVALID_HANDLE_VALUE)) {}
  heldFolder(const heldFolder&) = delete;
  heldFolder& operator=(const heldFolder&) = delete;
  ~heldFolder() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Sets the thread's last error to the fault injected into ch and says whether there was one.
[[nodiscard]] bool injected(const Change& ch);

// Opens path as Open does; noFollow refuses a final reparse point for reading too. foreign tells
// a refusal that Foreign::kReplace may replace: a reparse point, a file that is no disk file, one
// with more than one link.
[[nodiscard]] base::Result<HANDLE> openChecked(std::string_view path, OpenMode mode, unsigned perm,
                                               bool noFollow, bool& foreign);

}  // namespace platform::win
