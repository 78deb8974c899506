// Renames and deletes, with the wait for files that another program holds for a moment.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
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

// Most files deleted at once by a tree's removal.
constexpr int kRemovers = 8;

// Collects what lies below the folder dir: files (and links) into files, folders into dirs, each
// folder after everything inside it. The first listing that fails is kept in first.
void walk(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs,
          Status& first) {
  if (auto entries = ListDir(dir)) {
    for (const DirEntry& e : *entries) {
      std::string path = Join({dir, e.name});
      if (e.type == FileType::kDirectory) {
        walk(path, files, dirs, first);
      } else {
        files.push_back(std::move(path));
      }
    }
  } else if (first) {
    first = std::unexpected(entries.error());
  }
  dirs.push_back(dir);
}

Status removeTree(std::string_view path, bool wait) {
  auto info = Lstat(path);
  if (!info) {
    if (base::HasKind(info.error(), base::ErrorKind::kNotFound)) return {};
    return std::unexpected(info.error());
  }
  const auto removeFile = [wait](const std::string& file) {
    Status s = wait ? Remove(file) : internal::removeFileOnce(file);
    return notFound(s) ? Status() : s;
  };
  if (info->type != FileType::kDirectory) return removeFile(std::string(path));
  Status first;
  std::vector<std::string> files, dirs;
  walk(std::string(path), files, dirs, first);
  // Files at once: freeing a large file's blocks takes the disk a while (and a discard with
  // it), which the others need not wait for. Told is the first failed listing, else the first
  // file in tree order that stayed, else the first folder.
  std::vector<Status> removed(files.size());
  base::ParallelFor(files.size(), std::min(base::HardwareThreads(), kRemovers),
                    [&](size_t i) { removed[i] = removeFile(files[i]); });
  for (Status& s : removed) {
    if (!s && first) first = std::move(s);
  }
  for (const std::string& dir : dirs) {
    Status s = wait ? RemoveDir(dir) : internal::removeDirOnce(dir);
    if (!s && !notFound(s) && first) first = s;
  }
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
