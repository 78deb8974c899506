#include <algorithm>

#include "platform/windows/win.h"

namespace platform::win {
namespace {

// Windows FILETIME of the Unix epoch.
constexpr int64_t kEpochTicks = 116444736000000000;

// Paths of at least this many characters get the \\?\ prefix: CreateDirectoryW stops at 248
// (MAX_PATH less room for an 8.3 name), the other calls at 260.
constexpr size_t kLongPath = 248;

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring ApiPath(std::string_view path) {
  std::wstring w = Wide(path);
  // Already in the system's own form: handed on untouched.
  if (w.size() >= 4 && isSep(w[0]) && isSep(w[1]) && (w[2] == L'?' || w[2] == L'.') &&
      isSep(w[3])) {
    return w;
  }
  // Makes the path absolute and resolves "." and "..", which a \\?\ path may not hold.
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.size() < kLongPath) return full;
  if (full.size() >= 2 && isSep(full[0]) && isSep(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\x -> \\?\UNC\server\share\x
  }
  return L"\\\\?\\" + full;
}

Clock::time_point FromFileTime(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds((ticks - kEpochTicks) * 100)));
}

FILETIME ToFileTime(Clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t ticks = static_cast<uint64_t>(ns / 100 + kEpochTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

}  // namespace platform::win
