/*
 * Carries out the platform's file operations with Linux system calls and turns a failed call's
 * errno into an Error. The operations that go through a Change first ask it for an injected fault,
 * then make the call, and report Done(true) only once the work has succeeded. Opening goes through
 * openChecked, which examines the descriptor it got before a File takes it over. OpenBelow gets
 * there by walking folder descriptors one segment at a time, so a link below the top folder is not
 * followed. The functions in internal make a single attempt each, and the SysCode they return
 * decides whether retryWhileHeld tries again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/hooks.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
Status sysFail(std::string_view op, std::string_view path) {
  return std::unexpected(SysError(op, path, errno));
}

// Sets errno to the fault injected into ch and says whether there was one.
bool injected(const Change& ch) {
  // A fault leaves its number in errno just as a failed call would. That lets "injected(ch) ||
  // call() != 0" share one failure branch.
  if (ch.Fault() != SysCode::kNone) errno = SysNumberOf(ch.Fault());
  return ch.Fault() != SysCode::kNone;
}

int fdOf(NativeHandle h) { return static_cast<int>(h); }

// Devices, sockets and FIFOs come out as kOther. A link shows up only in a mode taken without
// following it, as Lstat does.
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.size = st.st_size;
  // Both parts are added before the cast, so no fraction is lost beyond the clock's own tick.
  // Nanoseconds count forward even before 1970: -1 s and 750,000,000 ns make -0.25 s.
  info.modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // True if owner, group or others may execute: 0644 & 0111 is 0, 0755 & 0111 is not. It does not
  // say whether this process may.
  info.executable = (st.st_mode & 0111) != 0;
  return info;
}

}  // namespace

// Moving a number to another code also changes retries, since kAccessDenied and kSharingViolation
// are the outcomes retryWhileHeld repeats.
SysCode SysCodeOf(int number) {
  switch (number) {
    case 0: return SysCode::kNone;
    case ENOENT:
    case ENOTDIR: return SysCode::kNotFound;
    case EEXIST:
    case ENOTEMPTY: return SysCode::kExists;
    case EACCES:
    case EPERM:
    case EROFS: return SysCode::kAccessDenied;
    case EBUSY:
    case ETXTBSY: return SysCode::kSharingViolation;
    case ENOSPC:
    case EDQUOT: return SysCode::kNoSpace;
    case EIO: return SysCode::kIO;
    case EINTR: return SysCode::kInterrupted;
    default: return SysCode::kOther;
  }
}

// Picks one number for each code, which SysCodeOf maps back to the same code. The way round from a
// number is not exact: ENOTDIR becomes kNotFound and returns as ENOENT. kElevationRequired has no
// counterpart here, so it turns into EINVAL and comes back as kOther.
int SysNumberOf(SysCode code) {
  switch (code) {
    case SysCode::kNone: return 0;
    case SysCode::kNotFound: return ENOENT;
    case SysCode::kExists: return EEXIST;
    case SysCode::kAccessDenied: return EACCES;
    case SysCode::kSharingViolation: return EBUSY;
    case SysCode::kNoSpace: return ENOSPC;
    case SysCode::kIO: return EIO;
    case SysCode::kInterrupted: return EINTR;
    case SysCode::kElevationRequired:
    case SysCode::kOther: break;
  }
  return EINVAL;
}

// Takes the number as an argument, so callers can save errno before a cleanup call and still
// report the first cause.
Error SysError(std::string_view op, std::string_view path, int number) {
  Error err{fmt::format("{} {}: {}", op, path, std::strerror(number))};
  err.sys = SysCodeOf(number);
  err.sysNumber = number;
  if (err.sys == SysCode::kNotFound) err.kind = base::ErrorKind::kNotFound;
  return err;
}

// An error from this close is lost. A caller that needs to know calls Close first, after which
// there is no handle left to close here.
File::~File() {
  if (handle_ != kNoHandle) ::close(fdOf(handle_));
}

// The source is left with kNoHandle, otherwise its destructor would close the descriptor that now
// belongs to this File.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      append_(other.append_),
      path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (handle_ != kNoHandle) ::close(fdOf(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    append_ = other.append_;
    path_ = std::move(other.path_);
  }
  return *this;
}

namespace {

// Whatever may change the file counts, kReadWrite included. The answer decides on the Change, the
// link checks and whether OpenBelow makes folders.
bool writes(OpenMode mode) { return mode != OpenMode::kRead; }

// Truncation waits until the file has passed the checks of openChecked: O_TRUNC would cut a
// hard-linked file before anyone could look at it. O_NONBLOCK keeps a FIFO from holding the open
// until a writer comes; regular files ignore it, and openChecked drops it again.
int flagsOf(OpenMode mode) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process executes.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kAppend: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    // Both modes open alike; they part only at the ftruncate in openChecked.
    case OpenMode::kReadWrite:
    case OpenMode::kReadWriteTrunc:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::kCreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  // Writing never goes through a final link: the engine writes only files it owns.
  if (writes(mode)) flags |= O_NOFOLLOW;
  return flags;
}

// Opens name in the folder dir (AT_FDCWD with a whole path for Open), path naming it in errors.
// *foreign tells a refusal that Foreign::kReplace may replace: a final link, a file that is not
// regular, one with more than one link.
Result<int> openChecked(int dir, const char* name, std::string_view path, OpenMode mode,
                        unsigned perm, int extraFlags, bool& foreign) {
  foreign = false;
  // Stays empty for reading, which changes nothing. For writing it lives through the checks, so a
  // refused file never reports Done.
  std::optional<Change> ch;
  if (writes(mode)) {
    ch.emplace(ChangeKind::kOpen, path);
    if (injected(*ch)) return std::unexpected(SysError("open", path, errno));
  }
  const int flags = flagsOf(mode) | extraFlags;
  int fd;
  do {
    fd = ::openat(dir, name, flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENXIO: a FIFO without a reader (or a device), opened for writing without waiting.
    if (errno == ENXIO) {
      foreign = true;
      return base::Fail("open {}: not a regular file", path);
    }
    // O_NOFOLLOW makes a final link fail with ELOOP. Links that loop earlier in a path give the
    // same number, but OpenBelow, which acts on the flag, passes a single segment.
    foreign = errno == ELOOP;
    return std::unexpected(SysError("open", path, errno));
  }
  // No File owns fd yet, so every failure from here on has to close it.
  const auto refuse = [&](std::string message) -> Result<int> {
    ::close(fd);
    foreign = true;
    return std::unexpected(Error{std::move(message)});
  };
  struct stat st {};
  // Asks the descriptor, not the name: another process may have put something else under the name
  // since the open.
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(SysError("open", path, err));
  }
  // Concerns reading too: a folder can be opened read-only and is turned away here.
  if (!S_ISREG(st.st_mode)) return refuse(fmt::format("open {}: not a regular file", path));
  // Writing in place would also change the content seen under the file's other names. A file with
  // two links is therefore refused for kAppend but may be read.
  if (writes(mode) && st.st_nlink > 1) {
    return refuse(fmt::format("open {}: has {} links, a file written in place must have one", path,
                              st.st_nlink));
  }
  // F_SETFL replaces the status flags as a set: 0 drops O_NONBLOCK, while O_APPEND must be named
  // again or appending would be lost. Only now, with the checks passed, is old content cut.
  if (::fcntl(fd, F_SETFL, mode == OpenMode::kAppend ? O_APPEND : 0) != 0 ||
      (mode == OpenMode::kReadWriteTrunc && st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SysError("open", path, err));
  }
  if (ch) ch->Done(true);
  return fd;
}

// Closes a folder's descriptor when the walk leaves it.
struct dirHandle {
  int fd = -1;
  dirHandle() = default;
  dirHandle(const dirHandle&) = delete;
  dirHandle& operator=(const dirHandle&) = delete;
  ~dirHandle() {
    if (fd >= 0) ::close(fd);
  }
  // Takes ownership of next. The old folder is closed only here because next was opened relative
  // to it.
  void reset(int next) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
};

// Returns -1 with the cause in errno. O_DIRECTORY makes anything but a folder fail; whether a
// final link is followed is up to extraFlags.
int openDirAt(int dir, const char* name, int extraFlags) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Makes the folder seg in dir, at naming it; one made meanwhile by another thread is no error.
bool makeDirAt(int dir, const std::string& seg, std::string_view at) {
  Change ch(ChangeKind::kMakeDir, at);
  if (injected(ch)) return false;
  // An existing entry counts as success even if it is no folder; subfolder finds that out when it
  // opens the name afterwards.
  if (::mkdirat(dir, seg.c_str(), 0755) != 0 && errno != EEXIST) return false;
  ch.Done(true);
  return true;
}

// Deletes the entry seg of dir (a link, a FIFO, a file), at naming it.
bool removeAt(int dir, const std::string& seg, std::string_view at) {
  Change ch(ChangeKind::kRemove, at);
  // With flags 0 unlinkat refuses a folder, so a real folder and its content cannot be lost here.
  if (injected(ch) || ::unlinkat(dir, seg.c_str(), 0) != 0) return false;
  ch.Done(true);
  return true;
}

// The folder seg of dir, opened without following a link; a writer makes it when it is missing
// and puts a real folder in place of a link.
Result<int> subfolder(int dir, const std::string& seg, std::string_view at, bool make) {
  int fd = openDirAt(dir, seg.c_str(), O_NOFOLLOW);
  if (fd >= 0 || !make) {
    if (fd < 0) return std::unexpected(SysError("open", at, errno));
    return fd;
  }
  // A link can show up as either number, and a plain file gives ENOTDIR as well, so fstatat has to
  // tell them apart. Only a link is removed; a file in the way stays and is reported as ENOTDIR.
  if (errno == ELOOP || errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return std::unexpected(SysError("mkdir", at, ENOTDIR));
    }
    if (!removeAt(dir, seg, at)) return std::unexpected(SysError("remove", at, errno));
  } else if (errno != ENOENT) {
    return std::unexpected(SysError("open", at, errno));
  }
  if (!makeDirAt(dir, seg, at)) return std::unexpected(SysError("mkdir", at, errno));
  // Opened with the same flags again, since another process may have put a link or a file there
  // after the first try.
  fd = openDirAt(dir, seg.c_str(), O_NOFOLLOW);
  if (fd < 0) return std::unexpected(SysError("open", at, errno));
  return fd;
}

}  // namespace

// The returned File owns h and closes it, so the caller must not.
File fileOf(NativeHandle h, std::string_view path, OpenMode mode) {
  File f;
  f.handle_ = h;
  f.path_ = std::string(path);
  f.append_ = mode == OpenMode::kAppend;
  return f;
}

// Only the final name is guarded against links, and only for writing; links among the folders
// before it are followed. A foreign file is always an error here, as the flag is dropped.
Result<File> Open(std::string_view path, OpenMode mode, unsigned perm) {
  const std::string p(path);
  bool foreign = false;
  auto fd = openChecked(AT_FDCWD, p.c_str(), path, mode, perm, 0, foreign);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fileOf(*fd, path, mode);
}

// Each open walks the folders from descriptors: nothing to keep between opens.
struct HeldFolders::state {};
HeldFolders::HeldFolders() = default;
HeldFolders::~HeldFolders() = default;

Result<File> OpenBelow(std::string_view top, std::string_view path, OpenMode mode, unsigned perm,
                       Foreign foreign, HeldFolders&) {
  return OpenBelow(top, path, mode, perm, foreign);
}

Result<File> OpenBelow(std::string_view top, std::string_view path, OpenMode mode, unsigned perm,
                       Foreign foreign) {
  const auto segs = SegmentsBelow(top, path);
  // At least one segment is needed, as the last one is the file name that segs->back() takes
  // below.
  if (!segs || segs->empty()) return base::Fail("open {}: not below {}", path, top);
  dirHandle dir;
  // The top folder must exist, even for a writer, and may itself be a link.
  dir.reset(openDirAt(AT_FDCWD, std::string(top).c_str(), 0));
  if (dir.fd < 0) return std::unexpected(SysError("open", top, errno));
  std::string at(top);
  std::string seg;
  // Leaves out the last segment: for a, b and c.txt the loop opens a and b, and openChecked opens
  // c.txt in b.
  for (size_t i = 0; i + 1 < segs->size(); ++i) {
    seg.assign((*segs)[i]);
    at = Join({at, seg});
    auto next = subfolder(dir.fd, seg, at, writes(mode));
    if (!next) return std::unexpected(std::move(next.error()));
    dir.reset(*next);
  }
  seg.assign(segs->back());
  bool isForeign = false;
  // O_NOFOLLOW is passed here because flagsOf sets it only for writing, and a reader below top
  // must not follow a final link either.
  auto fd = openChecked(dir.fd, seg.c_str(), path, mode, perm, O_NOFOLLOW, isForeign);
  // Removes the entry and opens once more, where O_CREAT makes a new file. Of a hard-linked file
  // only this name goes; its other names keep the content. If the removal fails, the first refusal
  // is returned.
  if (!fd && isForeign && foreign == Foreign::kReplace && writes(mode) &&
      removeAt(dir.fd, seg, path)) {
    fd = openChecked(dir.fd, seg.c_str(), path, mode, perm, O_NOFOLLOW, isForeign);
  }
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fileOf(*fd, path, mode);
}

// One successful read, which may bring less than buf holds; 0 means the end of the file, or an
// empty buf.
Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fdOf(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError("read", path_, errno));
  }
}

// Fills buf unless the file ends first, and leaves the file position alone. With 100 bytes in the
// file, 64 wanted at offset 80 give 20, then 0, so the result is 20.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) const {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fdOf(handle_), buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The system may take only part of the data, so the loop goes on with the rest. After a failure,
// the part already taken stays in the file and Done is not reported.
Status File::Write(std::string_view data) {
  Change ch(ChangeKind::kWrite, path_);
  if (injected(ch)) return sysFail("write", path_);
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ch.Done(true);
  return {};
}

// The offset moves along with the data: if 4 of 10 bytes land at 100, the other 6 go to 104. Linux
// appends whatever the offset when the descriptor has O_APPEND, so this needs a file opened in
// another mode.
Status File::WriteAt(std::string_view data, int64_t offset) const {
  Change ch(ChangeKind::kWrite, path_);
  if (injected(ch)) return sysFail("write", path_);
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fdOf(handle_), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  ch.Done(true);
  return {};
}

// Covers the file's content and size, not its name in the folder; a new or renamed file needs
// SyncDir as well.
Status File::Sync() const {
  Change ch(ChangeKind::kSync, path_);
  if (injected(ch) || ::fsync(fdOf(handle_)) != 0) return sysFail("sync", path_);
  ch.Done(true);
  return {};
}

// Starts writing the range out without waiting for it to finish, and ignores failures. It is a
// hint that spreads the work and does not replace Sync.
void File::StartFlush(int64_t offset, int64_t length) const {
  ::sync_file_range(fdOf(handle_), offset, length, SYNC_FILE_RANGE_WRITE);
}

// A file extended with ftruncate has holes until written, whatever order the writes come in.
void File::SetSparse(bool) const {}

Status File::SetLength(int64_t length) const {
  Change ch(ChangeKind::kTruncate, path_);
  // Asked outside the retry loop, so an injected kInterrupted reaches the caller while a real
  // EINTR is retried.
  if (injected(ch)) return sysFail("truncate", path_);
  int rc;
  do {
    rc = ::ftruncate(fdOf(handle_), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return sysFail("truncate", path_);
  ch.Done(true);
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st{};
  if (::fstat(fdOf(handle_), &st) != 0) return std::unexpected(SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::Close() {
  if (handle_ == kNoHandle) return {};
  // The handle is cleared before the close, so neither a second Close nor the destructor can close
  // a number that may by then belong to another open file.
  const int fd = fdOf(std::exchange(handle_, kNoHandle));
  // The descriptor is gone after close even when it reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return sysFail("close", path_);
  return {};
}

// A negative limit means none. Otherwise up to limit + 1 bytes come back, the extra one telling
// the caller that the file is too long: with limit 10, a file of 50 bytes yields 11 and one of 10
// yields 10.
Result<std::string> ReadFile(std::string_view path, int64_t limit) {
  auto f = Open(path, OpenMode::kRead);
  if (!f) return std::unexpected(f.error());
  std::string data;
  auto size = f->Size();
  // The size only saves reallocations. It may be unknown, 0 or outdated, so the loop below relies
  // on Read returning 0 instead.
  if (size && *size > 0) data.reserve(static_cast<size_t>(limit >= 0 ? std::min(*size, limit + 1) : *size));
  char buf[1 << 16];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      // With limit 100,000 the first round asks for 65,536 bytes and, if it gets them, the next
      // for 34,465.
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

// Follows links, so it describes the target and fails for a dangling link.
Result<FileInfo> Stat(std::string_view path) {
  struct stat st{};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  return infoOf(st);
}

// Describes a link itself, so this one can report kSymlink.
Result<FileInfo> Lstat(std::string_view path) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0) return std::unexpected(SysError("lstat", path, errno));
  return infoOf(st);
}

// The block count is in units of f_frsize: 1,000 blocks of 4,096 bytes are 4,096,000 bytes.
Result<int64_t> FreeSpace(std::string_view path) {
  struct statvfs vfs {};
  if (::statvfs(std::string(path).c_str(), &vfs) != 0) {
    return std::unexpected(SysError("statvfs", path, errno));
  }
  // f_bavail leaves out the blocks kept for the superuser.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// Makes the missing parents first. For /a/b/c with only /a present, the call for c calls itself
// for b, which finds /a, makes b and returns, and then c is made. A link to a folder counts as a
// folder.
Status MakeDirs(std::string_view path, unsigned perm) {
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = Dir(p);
  // Ends the recursion at the root of an absolute path and at the first segment of a relative one.
  if (parent != p && parent != "." && parent.size() > paths::RootLength(parent, false)) {
    if (auto s = MakeDirs(parent, perm); !s) return s;
  }
  Change ch(ChangeKind::kMakeDir, path);
  if (injected(ch) || ::mkdir(p.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Another thread or process may have made it meanwhile.
    if (errno == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysFail("mkdir", path);
  }
  ch.Done(true);
  return {};
}

namespace internal {

// An existing file at to is replaced in one step, so others see either the old file or the new
// one.
Status renameOnce(std::string_view from, std::string_view to) {
  Change ch(ChangeKind::kRename, from, to);
  if (injected(ch) || ::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return std::unexpected(SysError("rename", fmt::format("{} {}", from, to), errno));
  }
  ch.Done(true);
  return {};
}

// Removes a link itself, never its target.
Status removeFileOnce(std::string_view path) {
  Change ch(ChangeKind::kRemove, path);
  if (injected(ch) || ::unlink(std::string(path).c_str()) != 0) return sysFail("remove", path);
  ch.Done(true);
  return {};
}

// Takes only an empty folder. ENOTEMPTY becomes kExists, which retryWhileHeld does not repeat.
Status removeDirOnce(std::string_view path) {
  Change ch(ChangeKind::kRemoveDir, path);
  if (injected(ch) || ::rmdir(std::string(path).c_str()) != 0) return sysFail("remove", path);
  ch.Done(true);
  return {};
}

}  // namespace internal

namespace {

// Opens the folder at path and hands it to flush (fsync: its entries; syncfs: its file system).
Status flushFolder(ChangeKind kind, std::string_view path, int (*flush)(int)) {
  Change ch(kind, path);
  if (injected(ch)) return sysFail("sync", path);
  int fd;
  do {
    fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysFail("open", path);
  const bool synced = flush(fd) == 0;
  // Saved before close, which may overwrite the cause of a failed flush.
  const int err = errno;
  ::close(fd);
  if (!synced) return std::unexpected(SysError("sync", path, err));
  ch.Done(true);
  return {};
}

}  // namespace

// Makes entries created, renamed or removed in the folder last through a crash, which syncing the
// files alone does not ensure.
Status SyncDir(std::string_view path) { return flushFolder(ChangeKind::kSyncDir, path, ::fsync); }

bool CanSyncFileSystem() { return true; }

// syncfs reports the write errors of every file on the file system since Linux 5.8.
Status SyncFileSystem(std::string_view path) {
  return flushFolder(ChangeKind::kSyncAll, path, ::syncfs);
}

// Sets the bits exactly as given, while the umask still applies to the perm of Open and MakeDirs.
// A link is followed to its target.
Status Chmod(std::string_view path, unsigned perm) {
  if (::chmod(std::string(path).c_str(), static_cast<mode_t>(perm)) != 0) return sysFail("chmod", path);
  return {};
}

Status SetTimes(std::string_view path, Clock::time_point accessed, Clock::time_point modified) {
  const auto toSpec = [](Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, but tv_nsec must not be negative. For -1.5 s it gives -1 and
    // -500,000,000, which becomes -2 and 500,000,000.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1'000'000'000;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  // utimensat expects the access time first.
  const timespec times[2] = {toSpec(accessed), toSpec(modified)};
  if (::utimensat(AT_FDCWD, std::string(path).c_str(), times, 0) != 0) return sysFail("chtimes", path);
  return {};
}

Result<std::vector<DirEntry>> ListDir(std::string_view path) {
  DIR* dir = ::opendir(std::string(path).c_str());
  if (dir == nullptr) return std::unexpected(SysError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the Lstat below may have set it.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name)};
    switch (d->d_type) {
      case DT_REG: e.type = FileType::kRegular; break;
      case DT_DIR: e.type = FileType::kDirectory; break;
      case DT_LNK: e.type = FileType::kSymlink; break;
      // Some file systems do not fill in the type. If the Lstat fails too, perhaps because the
      // entry has just gone, it is still listed, with the type DirEntry starts with.
      case DT_UNKNOWN:
        if (auto info = Lstat(Join({path, name}))) e.type = info->type;
        break;
      default: e.type = FileType::kOther;
    }
    entries.push_back(std::move(e));
  }
  // Taken before closedir can change it. An error midway discards the entries read so far, so a
  // caller never gets a partial list as if it were whole.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(SysError("readdir", path, err));
  // readdir has no defined order; sorting by bytes makes the result repeatable, with "B" before
  // "a".
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(SysError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long path silently and adds no terminator, so a full buffer may hold only part
  // of it. A path of exactly 4,096 bytes is refused for that reason.
  if (static_cast<size_t>(n) == buf.size()) return base::Fail("executable path is too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int ProcessId() { return static_cast<int>(::getpid()); }

}  // namespace platform
