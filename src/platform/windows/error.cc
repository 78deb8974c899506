/*
 * Turns Windows error numbers into the platform's Error values, and error codes back into numbers.
 * A failed call goes through LastError, which takes the thread's last error to SysError; that
 * joins the system's text to the operation and path and classifies the number. The way back lets
 * an injected fault be set as the last error and then travel the same path as a real one.
 */
#include "platform/windows/win.h"

namespace platform {
namespace {

// Not named in mingw's headers: a program whose manifest asks to run as administrator.
constexpr DWORD kErrorElevationRequired = 740;

// The system's text for an error number, without the final period and line end, so that it
// reads like the rest of an engine message.
std::string systemText(DWORD number) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, so it is released with LocalFree. Inserts are ignored because
  // some system texts hold placeholders such as %1 and no arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, number, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = win::Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("error {}", number);
  return text;
}

}  // namespace

// retryWhileHeld tries again on kAccessDenied and kSharingViolation alone, so moving a number into
// or out of those groups changes what Rename, Remove and RemoveDir wait for.
SysCode SysCodeOf(int number) {
  switch (static_cast<DWORD>(number)) {
    case ERROR_SUCCESS:
      return SysCode::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return SysCode::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return SysCode::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return SysCode::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return SysCode::kSharingViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return SysCode::kNoSpace;
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
      return SysCode::kIO;
    case ERROR_OPERATION_ABORTED:
      return SysCode::kInterrupted;
    case kErrorElevationRequired:
      return SysCode::kElevationRequired;
    default:
      return SysCode::kOther;
  }
}

// Gives one number for each code, chosen so that SysCodeOf maps it back to the same code. The
// other direction loses detail: ERROR_PATH_NOT_FOUND comes back as ERROR_FILE_NOT_FOUND.
int SysNumberOf(SysCode code) {
  switch (code) {
    case SysCode::kNone:
      return ERROR_SUCCESS;
    case SysCode::kNotFound:
      return ERROR_FILE_NOT_FOUND;
    case SysCode::kExists:
      return ERROR_FILE_EXISTS;
    case SysCode::kAccessDenied:
      return ERROR_ACCESS_DENIED;
    case SysCode::kSharingViolation:
      return ERROR_SHARING_VIOLATION;
    case SysCode::kNoSpace:
      return ERROR_DISK_FULL;
    case SysCode::kIO:
      return ERROR_IO_DEVICE;
    case SysCode::kInterrupted:
      return ERROR_OPERATION_ABORTED;
    case SysCode::kElevationRequired:
      return kErrorElevationRequired;
    case SysCode::kOther:
      break;
  }
  // SysCodeOf has no case for this number, so it reads back as kOther.
  return ERROR_INVALID_FUNCTION;
}

Error SysError(std::string_view op, std::string_view path, int number) {
  Error err{fmt::format("{} {}: {}", op, path, systemText(static_cast<DWORD>(number)))};
  err.sys = SysCodeOf(number);
  err.sysNumber = number;
  // removeTree tests this kind to treat a path that is already gone as removed.
  if (err.sys == SysCode::kNotFound) err.kind = base::ErrorKind::kNotFound;
  return err;
}

namespace win {

// Call it straight after the failure, before another system call can replace the number.
Error LastError(std::string_view op, std::string_view path) {
  return SysError(op, path, static_cast<int>(::GetLastError()));
}

}  // namespace win
}  // namespace platform
