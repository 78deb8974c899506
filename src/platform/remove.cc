// Renames and deletes, with the wait for files that another program holds for a moment.
#include <chrono>
#include <thread>

#include "platform/internal.h"
#include "platform/platform.h"

namespace platform {
namespace internal {

Status retryWhileHeld(const std::function<Status()>& attempt) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetry;
  // Short pauses first: a scanner usually lets go within milliseconds.
  std::chrono::milliseconds pause = 5ms;
  for (;;) {
    Status s = attempt();
    if (s) return s;
    const SysCode code = s.error().sys;
    if (code != SysCode::kSharingViolation && code != SysCode::kAccessDenied) return s;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return s;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

}  // namespace internal

namespace {

bool notFound(const Status& s) { return !s && s.error().sys == SysCode::kNotFound; }

Status removeTree(std::string_view path, bool wait) {
  auto info = Lstat(path);
  if (!info) {
    if (base::HasKind(info.error(), base::ErrorKind::kNotFound)) return {};
    return std::unexpected(info.error());
  }
  if (info->type != FileType::kDirectory) {
    Status s = wait ? Remove(path) : internal::removeFileOnce(path);
    return notFound(s) ? Status() : s;
  }
  Status first;
  if (auto entries = ListDir(path)) {
    for (const DirEntry& e : *entries) {
      auto s = removeTree(Join({path, e.name}), wait);
      if (!s && first) first = s;
    }
  } else {
    first = std::unexpected(entries.error());
  }
  Status s = wait ? RemoveDir(path) : internal::removeDirOnce(path);
  if (!s && !notFound(s) && first) first = s;
  return first;
}

}  // namespace

Status Rename(std::string_view from, std::string_view to) {
  return internal::retryWhileHeld([&] { return internal::renameOnce(from, to); });
}

Status Remove(std::string_view path) {
  return internal::retryWhileHeld([&] { return internal::removeFileOnce(path); });
}

Status RemoveDir(std::string_view path) {
  return internal::retryWhileHeld([&] { return internal::removeDirOnce(path); });
}

Status RemoveAll(std::string_view path) { return removeTree(path, true); }

void TryRemoveAll(std::string_view path) { (void)removeTree(path, false); }

}  // namespace platform
