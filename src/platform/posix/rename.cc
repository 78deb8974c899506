/*
 * Renames a path only if nothing exists at the target, with one atomic call where the file system
 * supports it and otherwise with a hard link.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/platform.h"

namespace platform {

Status RenameNoReplace(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (const int e = InjectedFault("rename", from); e != 0) {
    return std::unexpected(SysError("rename", fmt::format("{} {}", from, to), e));
  }
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL (flag not supported) and ENOSYS (no such call) go on to the fallback; an existing
  // target gives EEXIST and is reported here.
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(SysError("rename", fmt::format("{} {}", from, to), errno));
  }
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing target.
  if (::link(f.c_str(), t.c_str()) != 0) {
    return std::unexpected(SysError("rename", fmt::format("{} {}", from, to), errno));
  }
  ::unlink(f.c_str());
  return {};
}

}  // namespace platform
