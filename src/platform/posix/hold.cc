#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace platform {

FolderHold::~FolderHold() {
  if (fd_ >= 0) ::close(fd_);
}

FolderHold::FolderHold(FolderHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// flock belongs to the open file description, so every hold opens the folder anew: two holds in
// one process exclude each other as two processes do, and closing the descriptor (or dying)
// lets go.
Result<FolderHold> HoldFolder(std::string_view dir) {
  const std::string path(dir);
  FolderHold hold;
  do {
    hold.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (hold.fd_ < 0 && errno == EINTR);
  if (hold.fd_ < 0) return std::unexpected(SysError("open", dir, errno));
  int rc;
  do {
    rc = ::flock(hold.fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(SysError("lock", dir, errno));
  return hold;
}

}  // namespace platform
