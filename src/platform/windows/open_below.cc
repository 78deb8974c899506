// Opening files below a folder without following a link on the way: each folder held open,
// without FILE_SHARE_DELETE, while the file is opened, or for as long as a HeldFolders holds it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/file_open.h"
#include "platform/windows/win.h"

namespace platform {

using win::ApiPath;
using win::heldFolder;
using win::injected;
using win::LastError;
using win::openChecked;

namespace {

// Opens the folder at path, a reparse point itself rather than what it points to. The attributes
// say what it is, or none when it is missing.
Result<std::optional<DWORD>> holdFolder(std::string_view path, heldFolder& held) {
  held.h = ::CreateFileW(ApiPath(path).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (held.h == INVALID_HANDLE_VALUE) {
    const Error err = LastError("open", path);
    if (err.sys == SysCode::kNotFound) return std::optional<DWORD>();
    return std::unexpected(err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(held.h, &info)) return std::unexpected(LastError("open", path));
  return std::optional<DWORD>(info.dwFileAttributes);
}

bool isRealFolder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// The folders held open, by path: a folder is opened without FILE_SHARE_DELETE, so while it is
// held nobody can rename or delete it, and no link can take its place.
struct HeldFolders::state {
  std::mutex mu;
  std::map<std::string, heldFolder, std::less<>> open;  // guarded by mu
};
HeldFolders::HeldFolders() : state_(std::make_unique<state>()) {}
HeldFolders::~HeldFolders() = default;

namespace {

// OpenBelow, with the folders on the way taken from keep when it has them and left to it, or,
// without keep, held only while the file is opened.
Result<File> openBelow(std::string_view top, std::string_view path, OpenMode mode, unsigned perm,
                       Foreign foreign, HeldFolders::state* keep) {
  const auto segs = SegmentsBelow(top, path);
  if (!segs || segs->empty()) return base::Fail("open {}: not below {}", path, top);
  const bool writes = mode != OpenMode::kRead;
  std::vector<heldFolder> held;
  held.reserve(segs->size());
  std::string at(top);
  for (size_t i = 0; i + 1 < segs->size(); ++i) {
    at = Join({at, (*segs)[i]});
    if (keep != nullptr) {
      std::lock_guard lock(keep->mu);
      if (keep->open.contains(at)) continue;
    }
    heldFolder dir;
    auto attributes = holdFolder(at, dir);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    if (!*attributes || !isRealFolder(**attributes)) {
      if (!writes) {
        return std::unexpected(*attributes ? SysError("open", at, ERROR_CANT_ACCESS_FILE)
                                           : SysError("open", at, ERROR_PATH_NOT_FOUND));
      }
      if (*attributes) {
        const DWORD was = **attributes;
        ::CloseHandle(std::exchange(dir.h, INVALID_HANDLE_VALUE));
        if ((was & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
          return std::unexpected(SysError("mkdir", at, ERROR_DIRECTORY));
        }
        // A junction or a folder link goes as an empty folder does, a file link as a file.
        Change rm(ChangeKind::kRemove, at);
        const bool gone = !injected(rm) && ((was & FILE_ATTRIBUTE_DIRECTORY) != 0
                                                ? ::RemoveDirectoryW(ApiPath(at).c_str())
                                                : ::DeleteFileW(ApiPath(at).c_str()));
        if (!gone) return std::unexpected(LastError("remove", at));
        rm.Done(true);
      }
      Change mk(ChangeKind::kMakeDir, at);
      if (injected(mk) || (!::CreateDirectoryW(ApiPath(at).c_str(), nullptr) &&
                           ::GetLastError() != ERROR_ALREADY_EXISTS)) {
        return std::unexpected(LastError("mkdir", at));
      }
      mk.Done(true);
      attributes = holdFolder(at, dir);
      if (!attributes) return std::unexpected(std::move(attributes.error()));
      if (!*attributes || !isRealFolder(**attributes)) {
        return std::unexpected(SysError("open", at, ERROR_CANT_ACCESS_FILE));
      }
    }
    if (keep != nullptr) {
      std::lock_guard lock(keep->mu);
      keep->open.emplace(at, std::move(dir));  // a handle another thread kept first stays
    } else {
      held.push_back(std::move(dir));
    }
  }
  bool isForeign = false;
  auto h = openChecked(path, mode, perm, true, isForeign);
  if (!h && isForeign && foreign == Foreign::kReplace && writes) {
    Change rm(ChangeKind::kRemove, path);
    if (!injected(rm) && ::DeleteFileW(ApiPath(path).c_str())) {
      rm.Done(true);
      h = openChecked(path, mode, perm, true, isForeign);
    }
  }
  if (!h) return std::unexpected(std::move(h.error()));
  return fileOf(win::FromHandle(*h), path, mode);
}

}  // namespace

Result<File> OpenBelow(std::string_view top, std::string_view path, OpenMode mode, unsigned perm,
                       Foreign foreign) {
  return openBelow(top, path, mode, perm, foreign, nullptr);
}

Result<File> OpenBelow(std::string_view top, std::string_view path, OpenMode mode, unsigned perm,
                       Foreign foreign, HeldFolders& held) {
  return openBelow(top, path, mode, perm, foreign, held.get());
}

}  // namespace platform
