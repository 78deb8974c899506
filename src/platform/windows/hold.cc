// The folder hold: a handle on the folder that shares nothing, so every other open of the folder
// is refused until it is closed (the system closes it when the process dies). Windows offers no
// wait on such a handle, so a second holder tries again after short pauses.
//
// While a hold is taken, renames into the folder are refused as well (the rename opens the
// target folder); they see a sharing violation and retry (kBusyRetry), and holds are short.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/windows/win.h"

namespace platform {

FolderHold::~FolderHold() {
  if (handle_ != kNoHandle) ::CloseHandle(win::ToHandle(handle_));
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(win::ToHandle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

Result<FolderHold> HoldFolder(std::string_view dir) {
  const std::wstring path = win::ApiPath(dir);
  std::chrono::milliseconds pause{1};
  for (;;) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FolderHold hold;
      hold.handle_ = win::FromHandle(h);
      return hold;
    }
    const int number = static_cast<int>(::GetLastError());
    const SysCode code = SysCodeOf(number);
    if (code != SysCode::kSharingViolation) {
      return std::unexpected(SysError(code == SysCode::kNotFound ? "open" : "lock", dir, number));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace platform
