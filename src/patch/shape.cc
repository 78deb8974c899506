#include "patch/shape.h"

#include <unordered_set>

#include "platform/platform.h"

namespace patch {
namespace {

std::string gameDir(const Layout& l, std::string_view dir) {
  return platform::Join({l.game, platform::FromSlash(dir)});
}

}  // namespace

void applyShape(const Layout& l, const Manifest& next, const Manifest* before,
                const std::function<void(std::string_view)>& log) {
  if constexpr (platform::kExecutableBits) {
    for (const File& f : next.Files) {
      if (!f.Exec) continue;
      const std::string path = dest(l, f);
      // Never through a link: what it points to is not the game's.
      auto info = lookBelow(l.root, path);
      if (!info || info->type != platform::FileType::kRegular || info->executable) continue;
      if (auto s = platform::Chmod(path, 0755); !s) {
        log(fmt::format("cannot make {} executable: {}", f.Path, s.error()));
      } else {
        log(fmt::format("made {} executable again", f.Path));
      }
    }
  }
  // Old folders first: pruning one may empty a parent that next lists, which is then made again.
  if (before != nullptr && before != &next && !before->Dirs.empty()) {
    const std::unordered_set<std::string_view> keep(next.Dirs.begin(), next.Dirs.end());
    for (const std::string& d : before->Dirs) {
      // A folder the player filled stays: RemoveDir takes only an empty one.
      if (!keep.contains(d)) pruneEmptyDirs(gameDir(l, d), l.game);
    }
  }
  for (const std::string& d : next.Dirs) {
    if (auto s = makeDirsBelow(l.game, gameDir(l, d)); !s) {
      log(fmt::format("cannot make the folder {}: {}", d, s.error()));
    }
  }
}

}  // namespace patch
