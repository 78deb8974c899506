// What a folder entry says of itself beyond its bytes: the read-only attribute and the times.
#include "platform/platform.h"
#include "platform/windows/file_open.h"
#include "platform/windows/win.h"

namespace platform {

using win::ApiPath;
using win::LastError;

// Of perm only the owner-write bit (0200) counts: 0444 sets the read-only attribute, 0644 clears
// it. The other attributes are carried over from the current ones, and when nothing would change
// the second system call is skipped.
Status Chmod(std::string_view path, unsigned perm) {
  const std::wstring w = ApiPath(path);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(LastError("chmod", path));
  const DWORD want = (perm & 0200) == 0 ? (a | FILE_ATTRIBUTE_READONLY)
                                        : (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (want != a && !::SetFileAttributesW(w.c_str(), want))
    return std::unexpected(LastError("chmod", path));
  return {};
}

Status SetTimes(std::string_view path, Clock::time_point accessed, Clock::time_point modified) {
  // Backup semantics let the call open a folder as well as a file. Without the open-reparse-point
  // flag, a final link is followed and its target gets the times.
  HANDLE h = ::CreateFileW(ApiPath(path).c_str(), FILE_WRITE_ATTRIBUTES, win::kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("chtimes", path));
  const FILETIME a = win::ToFileTime(accessed);
  const FILETIME m = win::ToFileTime(modified);
  // The null creation time leaves that one as it is.
  const BOOL ok = ::SetFileTime(h, nullptr, &a, &m);
  // The error is built before CloseHandle, which may overwrite the thread's last error.
  const Error err = ok ? Error{} : LastError("chtimes", path);
  ::CloseHandle(h);
  if (!ok) return std::unexpected(err);
  return {};
}

}  // namespace platform
