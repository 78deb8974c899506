#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace platform {

FolderHold::~FolderHold() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

// flock belongs to the open file description, so every hold opens the folder anew: two holds in
// one process exclude each other as two processes do, and closing the descriptor (or dying)
// lets go.
// Only holds take this lock (it binds nobody else), and each lasts milliseconds, so the wait is
// the system's: a blocked request shows in /proc/locks. The context is looked at before it.
Result<FolderHold> HoldFolder(std::string_view dir, const base::Context& ctx,
                              std::chrono::nanoseconds) {
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  const std::string path(dir);
  FolderHold hold;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(SysError("open", dir, errno));
  hold.handle_ = fd;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(SysError("lock", dir, errno));
  return hold;
}

}  // namespace platform
