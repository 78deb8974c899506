// Files through the wide Win32 calls. Handles are opened sharing read, write and delete with
// everyone, as files are on Linux, so that our own renames and deletes never trip over a handle
// that another part of the launcher still has open.
#include <algorithm>
#include <optional>

#include "platform/hooks.h"
#include "platform/internal.h"
#include "platform/windows/file_open.h"
// winioctl.h needs windows.h first.
// clang-format off
#include "platform/windows/win.h"
#include <winioctl.h>
// clang-format on

namespace platform {
namespace {

using win::ApiPath;
using win::heldFolder;
using win::injected;
using win::kShareAll;
using win::LastError;
using win::openChecked;
using win::ToHandle;

Status lastFail(std::string_view op, std::string_view path) {
  return std::unexpected(LastError(op, path));
}

FileType typeOf(DWORD attributes, DWORD reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return FileType::kSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::kOther;
  return FileType::kRegular;
}

// Reads up to size bytes, at offset when one is given (the handle's position is then left
// wherever the system puts it). 0 at the end of the file.
Result<size_t> readOnce(NativeHandle h, const std::string& path, char* buf, size_t size,
                        const int64_t* offset) {
  OVERLAPPED at{};
  if (offset != nullptr) {
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(*offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(*offset) >> 32);
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(ToHandle(h), buf, want, &got, offset != nullptr ? &at : nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(LastError("read", path));
  }
  return got;
}

// Writes all of data at offset, at the current position (no offset), or at the end of the file
// (append: the offset 0xFFFFFFFF'FFFFFFFF, each piece in one step, so that lines of two
// processes appending to one file never mix).
Status writeAll(NativeHandle h, const std::string& path, std::string_view data,
                const int64_t* offset, bool append = false) {
  int64_t pos = offset != nullptr ? *offset : 0;
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
    if (append) at.Offset = at.OffsetHigh = 0xFFFFFFFF;
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(ToHandle(h), data.data(), want, &put,
                     offset != nullptr || append ? &at : nullptr)) {
      return lastFail("write", path);
    }
    data.remove_prefix(put);
    pos += put;
  }
  return {};
}

// The attributes of path, a final link not followed.
Result<WIN32_FILE_ATTRIBUTE_DATA> attributesOf(std::string_view op, std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(ApiPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(LastError(op, path));
  }
  return data;
}

FileInfo infoOf(DWORD attributes, DWORD reparseTag, uint64_t size, const FILETIME& modified) {
  FileInfo info;
  info.type = typeOf(attributes, reparseTag);
  info.size = info.type == FileType::kRegular ? static_cast<int64_t>(size) : 0;
  info.modified = win::FromFileTime(modified);
  info.executable = false;
  return info;
}

// The reparse tag of a reparse point (0 for anything else).
DWORD reparseTagOf(std::string_view path) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(ApiPath(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(h);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
}

}  // namespace

File::~File() {
  if (handle_ != kNoHandle) ::CloseHandle(ToHandle(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      append_(other.append_),
      path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(ToHandle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    append_ = other.append_;
    path_ = std::move(other.path_);
  }
  return *this;
}

namespace win {

// Sets the thread's last error to the fault injected into ch and says whether there was one.
bool injected(const Change& ch) {
  if (ch.Fault() == SysCode::kNone) return false;
  ::SetLastError(static_cast<DWORD>(SysNumberOf(ch.Fault())));
  return true;
}

// Opens path as Open does; noFollow refuses a final reparse point for reading too. foreign tells
// a refusal that Foreign::kReplace may replace: a reparse point, a file that is no disk file, one
// with more than one link.
Result<HANDLE> openChecked(std::string_view path, OpenMode mode, unsigned perm, bool noFollow,
                           bool& foreign) {
  foreign = false;
  DWORD access = 0;
  DWORD disposition = 0;
  switch (mode) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    // Writes go to the end through their offset (see writeAll); SetLength needs write access.
    case OpenMode::kAppend:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kReadWriteTrunc:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kCreateExclusive:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  const bool writes = mode != OpenMode::kRead;
  std::optional<Change> ch;
  if (writes) {
    ch.emplace(ChangeKind::kOpen, path);
    if (injected(*ch)) return std::unexpected(LastError("open", path));
  }
  // Only a missing owner-write bit has a meaning here: the file is read-only.
  const DWORD attributes = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Writing never goes through a final link (a symbolic link, a junction, any reparse point):
  // the link itself is opened and refused.
  const bool openLink = writes || noFollow;
  const DWORD flags = attributes | (openLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h =
      ::CreateFileW(ApiPath(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  // Whether the file was there before: OPEN_ALWAYS says so through the last error.
  const bool existed = disposition != OPEN_ALWAYS || ::GetLastError() == ERROR_ALREADY_EXISTS;
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("open", path));
  heldFolder opened;  // closes h on every refusal below
  opened.h = h;
  // A file just created is an empty regular file: only one that was there needs the checks
  // below, which saves system calls on each new part or staged file.
  if (existed && mode != OpenMode::kCreateExclusive) {
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      foreign = true;
      return base::Fail("open {}: not a regular file", path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(LastError("open", path));
    if (openLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      foreign = true;
      return std::unexpected(SysError("open", path, ERROR_CANT_ACCESS_FILE));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::Fail("open {}: not a regular file", path);
    }
    if (writes && info.nNumberOfLinks > 1) {
      foreign = true;
      return base::Fail("open {}: has {} links, a file written in place must have one", path,
                        info.nNumberOfLinks);
    }
  }
  // CREATE_ALWAYS would also reset the attributes and fail on hidden files: truncate instead.
  if (mode == OpenMode::kReadWriteTrunc && existed) {
    FILE_END_OF_FILE_INFO eof{};
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
      return std::unexpected(LastError("open", path));
    }
  }
  if (ch) ch->Done(true);
  return std::exchange(opened.h, INVALID_HANDLE_VALUE);
}

}  // namespace win

File fileOf(NativeHandle h, std::string_view path, OpenMode mode) {
  File f;
  f.handle_ = h;
  f.path_ = std::string(path);
  f.append_ = mode == OpenMode::kAppend;
  return f;
}

Result<File> Open(std::string_view path, OpenMode mode, unsigned perm) {
  bool foreign = false;
  auto h = openChecked(path, mode, perm, false, foreign);
  if (!h) return std::unexpected(std::move(h.error()));
  return fileOf(win::FromHandle(*h), path, mode);
}

Result<size_t> File::Read(std::span<char> buf) {
  return readOnce(handle_, path_, buf.data(), buf.size(), nullptr);
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) const {
  size_t got = 0;
  while (got < buf.size()) {
    const int64_t at = offset + static_cast<int64_t>(got);
    auto n = readOnce(handle_, path_, buf.data() + got, buf.size() - got, &at);
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Status File::Write(std::string_view data) {
  Change ch(ChangeKind::kWrite, path_);
  if (injected(ch)) return lastFail("write", path_);
  Status s = writeAll(handle_, path_, data, nullptr, append_);
  if (s) ch.Done(true);
  return s;
}

Status File::WriteAt(std::string_view data, int64_t offset) const {
  Change ch(ChangeKind::kWrite, path_);
  if (injected(ch)) return lastFail("write", path_);
  Status s = writeAll(handle_, path_, data, &offset);
  if (s) ch.Done(true);
  return s;
}

Status File::Sync() const {
  Change ch(ChangeKind::kSync, path_);
  if (injected(ch) || !::FlushFileBuffers(ToHandle(handle_))) return lastFail("sync", path_);
  ch.Done(true);
  return {};
}

// Windows has no call that starts writing a range without waiting; Sync does it all.
void File::StartFlush(int64_t, int64_t) const {}

void File::SetSparse(bool sparse) const {
  // FAT and exFAT refuse: their files are written as before.
  FILE_SET_SPARSE_BUFFER set{};
  set.SetSparse = sparse ? TRUE : FALSE;
  DWORD got = 0;
  (void)::DeviceIoControl(ToHandle(handle_), FSCTL_SET_SPARSE, &set, sizeof set, nullptr, 0, &got,
                          nullptr);
}

Status File::SetLength(int64_t length) const {
  Change ch(ChangeKind::kTruncate, path_);
  if (injected(ch)) return lastFail("truncate", path_);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(ToHandle(handle_), FileEndOfFileInfo, &eof, sizeof eof)) {
    return lastFail("truncate", path_);
  }
  ch.Done(true);
  return {};
}

Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(ToHandle(handle_), &size)) return std::unexpected(LastError("stat", path_));
  return static_cast<int64_t>(size.QuadPart);
}

Status File::Close() {
  if (handle_ == kNoHandle) return {};
  HANDLE h = ToHandle(std::exchange(handle_, kNoHandle));
  if (!::CloseHandle(h)) return lastFail("close", path_);
  return {};
}

Result<std::string> ReadFile(std::string_view path, int64_t limit) {
  auto f = Open(path, OpenMode::kRead);
  if (!f) return std::unexpected(f.error());
  std::string data;
  auto size = f->Size();
  if (size && *size > 0) {
    data.reserve(static_cast<size_t>(limit >= 0 ? std::min(*size, limit + 1) : *size));
  }
  char buf[1 << 16];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      const int64_t left = limit + 1 - static_cast<int64_t>(data.size());
      if (left <= 0) break;
      want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    }
    auto n = f->Read(std::span(buf, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

Result<FileInfo> Lstat(std::string_view path) {
  auto a = attributesOf("lstat", path);
  if (!a) return std::unexpected(a.error());
  const DWORD tag =
      (a->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? reparseTagOf(path) : 0;
  const uint64_t size = (static_cast<uint64_t>(a->nFileSizeHigh) << 32) | a->nFileSizeLow;
  return infoOf(a->dwFileAttributes, tag, size, a->ftLastWriteTime);
}

Result<int64_t> FreeSpace(std::string_view path) {
  // Free bytes available to this caller: the user's disk quota included.
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(ApiPath(path).c_str(), &avail, nullptr, nullptr)) {
    return std::unexpected(LastError("free space", path));
  }
  return static_cast<int64_t>(avail.QuadPart);
}

Result<FileInfo> Stat(std::string_view path) {
  auto a = attributesOf("stat", path);
  if (!a) return std::unexpected(a.error());
  if ((a->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    const uint64_t size = (static_cast<uint64_t>(a->nFileSizeHigh) << 32) | a->nFileSizeLow;
    return infoOf(a->dwFileAttributes, 0, size, a->ftLastWriteTime);
  }
  // A link: opening it follows it to its target.
  HANDLE h = ::CreateFileW(ApiPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("stat", path));
  BY_HANDLE_FILE_INFORMATION bh{};
  const BOOL ok = ::GetFileInformationByHandle(h, &bh);
  const Error err = ok ? Error{} : LastError("stat", path);
  ::CloseHandle(h);
  if (!ok) return std::unexpected(err);
  const uint64_t size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  return infoOf(bh.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), 0, size,
                bh.ftLastWriteTime);
}

Status MakeDirs(std::string_view path, unsigned) {
  const std::string p(path);
  if (auto info = Stat(p)) {
    if (info->type == FileType::kDirectory) return {};
    return std::unexpected(SysError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = Dir(p);
  if (parent != p && parent != "." && parent.size() > paths::RootLength(parent, true)) {
    if (auto s = MakeDirs(parent, 0); !s) return s;
  }
  Change ch(ChangeKind::kMakeDir, path);
  if (injected(ch) || !::CreateDirectoryW(ApiPath(p).c_str(), nullptr)) {
    const Error err = LastError("mkdir", path);
    // Another thread or process may have made it meanwhile.
    if (err.sys == SysCode::kExists) {
      if (auto info = Stat(p); info && info->type == FileType::kDirectory) return {};
    }
    return std::unexpected(err);
  }
  ch.Done(true);
  return {};
}

// NTFS journals its folders itself: a folder's entries survive a power cut without a flush.
Status SyncDir(std::string_view path) {
  Change ch(ChangeKind::kSyncDir, path);
  if (injected(ch)) return lastFail("sync", path);
  ch.Done(true);
  return {};
}

// Flushing a whole volume (FlushFileBuffers on the volume's handle) needs administrator rights.
bool CanSyncFileSystem() { return false; }

Status SyncFileSystem(std::string_view path) {
  return base::Fail("sync {}: flushing a whole volume is not available", path);
}

namespace internal {

Status renameOnce(std::string_view from, std::string_view to) {
  Change ch(ChangeKind::kRename, from, to);
  if (injected(ch) || !::MoveFileExW(ApiPath(from).c_str(), ApiPath(to).c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(LastError("rename", fmt::format("{} {}", from, to)));
  }
  ch.Done(true);
  return {};
}

Status removeFileOnce(std::string_view path) {
  Change ch(ChangeKind::kRemove, path);
  if (injected(ch)) return lastFail("remove", path);
  const std::wstring w = ApiPath(path);
  if (::DeleteFileW(w.c_str())) {
    ch.Done(true);
    return {};
  }
  const Error err = LastError("remove", path);
  // A read-only file refuses deletion; Linux deletes it, so do we.
  if (err.sys == SysCode::kAccessDenied) {
    const DWORD a = ::GetFileAttributesW(w.c_str());
    // A folder junction or folder symbolic link (a player's mklink /J) is removed as a folder,
    // which takes the link alone and leaves what it points to.
    constexpr DWORD kFolderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (a != INVALID_FILE_ATTRIBUTES && (a & kFolderLink) == kFolderLink) {
      if (::RemoveDirectoryW(w.c_str())) {
        ch.Done(true);
        return {};
      }
      return std::unexpected(LastError("remove", path));
    }
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      if (::DeleteFileW(w.c_str())) {
        ch.Done(true);
        return {};
      }
      ::SetFileAttributesW(w.c_str(), a);
    }
  }
  return std::unexpected(err);
}

Status removeDirOnce(std::string_view path) {
  Change ch(ChangeKind::kRemoveDir, path);
  if (injected(ch) || !::RemoveDirectoryW(ApiPath(path).c_str())) return lastFail("remove", path);
  ch.Done(true);
  return {};
}

}  // namespace internal

Result<std::vector<DirEntry>> ListDir(std::string_view path) {
  std::wstring pattern = ApiPath(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("open", path));
  std::vector<DirEntry> entries;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD tag =
        (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
    entries.push_back({win::Narrow(name), typeOf(fd.dwFileAttributes, tag)});
  } while (::FindNextFileW(h, &fd));
  const DWORD last = ::GetLastError();
  ::FindClose(h);
  if (last != ERROR_NO_MORE_FILES)
    return std::unexpected(SysError("readdir", path, static_cast<int>(last)));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace platform
