// The folder hold: the one instance of a named pipe whose name comes from the folder's identity
// (its volume's serial number and its file index), so that every path to the folder (a mapped
// drive, a link, another spelling) names the same hold. A second instance of the name is refused
// while the first is open, and the system closes it when its process dies.
//
// Nothing is held on the folder itself or on any file in it. A hold on the folder that shares
// nothing made every launcher wait, without a word, for as long as a player's Explorer window or
// command prompt had state\ open; other programs' handles now never matter. Pipe names are
// machine-wide, so launchers of two users on one install root take turns as well.
#include <algorithm>
#include <chrono>

#include "platform/windows/win.h"

namespace platform {
namespace {

void closeHold(NativeHandle h) {
  if (h != kNoHandle) ::CloseHandle(win::ToHandle(h));
}

// The name of dir's hold, or the error of opening it. Opening for its attributes only, sharing
// everything, is refused to no other handle and refuses none.
Result<std::wstring> holdName(std::string_view dir) {
  HANDLE h = ::CreateFileW(win::ApiPath(dir).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::LastError("open", dir));
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return std::unexpected(SysError("open", dir, static_cast<int>(err)));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(SysError("open", dir, ERROR_DIRECTORY));
  }
  return win::Wide(fmt::format("\\\\.\\pipe\\RoDizudizi-hold-{:08x}-{:08x}{:08x}",
                               info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow));
}

}  // namespace

FolderHold::~FolderHold() { closeHold(handle_); }

FolderHold::FolderHold(FolderHold&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    closeHold(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

Result<FolderHold> HoldFolder(std::string_view dir, const base::Context& ctx,
                              std::chrono::nanoseconds limit) {
  auto name = holdName(dir);
  if (!name) return std::unexpected(name.error());
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause{1};
  for (;;) {
    // No client ever connects: the instance exists only to be the one of its name.
    HANDLE h =
        ::CreateNamedPipeW(name->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FolderHold hold;
      hold.handle_ = win::FromHandle(h);
      return hold;
    }
    const DWORD err = ::GetLastError();
    // Taken: refused as a second instance (access denied) or as one too many (pipe busy).
    if (err != ERROR_ACCESS_DENIED && err != ERROR_PIPE_BUSY) {
      return std::unexpected(SysError("lock", dir, static_cast<int>(err)));
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit) {
      return base::Fail("lock {}: held by another for more than {} ms", dir,
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    // Holds last milliseconds: short pauses first, and never past the limit.
    const auto left = limit - waited;
    if (auto s = ctx.Wait(std::min<std::chrono::nanoseconds>(pause, left)); !s) {
      return std::unexpected(s.error());
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace platform
