/*
 * Turns a folder on disk into a sorted list of its regular files, following symbolic links that
 * stay inside it. WalkGame checks the root and hands it to walker, whose dir and entry call each
 * other: dir passes each child to entry, which records a file, goes back to dir for a folder, or
 * fails. The first error ends the walk and is returned instead of the list. Canonical paths serve
 * only the link and loop checks; results keep the path by which a file was reached.
 */
#include "publish/walk.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/platform.h"

namespace publish {
namespace {

namespace fs = std::filesystem;
using base::Errorf;
using base::Q;

// True when path lies strictly below dir; both canonical.
bool below(const fs::path& path, const fs::path& dir) {
  // Compares whole components, so "/game2" is not below "/game" as it would be with a string
  // prefix. Something must be left of path, which rules out dir itself.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

struct walker {
  fs::path rootCanon;
  std::set<fs::path> active;  // canonical folders being listed, to catch link loops
  std::vector<SourceFile> files;

  base::Status dir(const std::string& disk, const std::string& rel, const fs::path& canon) {
    if (!active.insert(canon).second) {
      return std::unexpected(
          Errorf("folder {} is reached again through a symbolic link (a loop)", Q(rel)));
    }
    auto entries = platform::ListDir(disk);
    if (!entries) return std::unexpected(entries.error());
    for (const platform::DirEntry& e : *entries) {
      const std::string childDisk = platform::Join({disk, e.name});
      const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (base::Status st = entry(childDisk, childRel, e.type); !st) return st;
    }
    // Only folders on the way down to the current one stay in the set. A folder reached by two
    // separate routes is therefore listed twice, and only one that contains itself is refused.
    active.erase(canon);
    return {};
  }

  base::Status entry(const std::string& disk, const std::string& rel, platform::FileType type) {
    fs::path canon;
    if (type == platform::FileType::kSymlink) {
      std::error_code ec;
      canon = fs::canonical(fs::path(disk), ec);
      if (ec) {
        return std::unexpected(
            Errorf("file {}: symbolic link cannot be followed: {}", Q(rel), ec.message()));
      }
      // A link to the game folder itself is a loop, which the folder walk reports.
      if (canon != rootCanon && !below(canon, rootCanon)) {
        return std::unexpected(
            Errorf("file {}: symbolic link leads outside the game folder (to {})", Q(rel),
                   Q(canon.string())));
      }
      // From here a link counts as what it points to, so the switch below needs no case for links.
      auto info = platform::Stat(disk);
      if (!info) return std::unexpected(info.error());
      type = info->type;
    }
    switch (type) {
      case platform::FileType::kRegular:
        files.push_back({rel, disk, false});
        return {};
      case platform::FileType::kDirectory: {
        // A link was resolved above; a real folder gets its canonical path only here, and plain
        // files never need one.
        if (canon.empty()) {
          std::error_code ec;
          canon = fs::canonical(fs::path(disk), ec);
          if (ec) return std::unexpected(Errorf("folder {}: {}", Q(rel), ec.message()));
        }
        return dir(disk, rel, canon);
      }
      default:
        return std::unexpected(Errorf("file {} is not a regular file or folder", Q(rel)));
    }
  }
};

}  // namespace

base::Result<std::vector<SourceFile>> WalkGame(std::string_view root) {
  auto info = platform::Stat(root);
  if (!info) return std::unexpected(Errorf("game folder: {}", base::W(info.error())));
  if (info->type != platform::FileType::kDirectory) {
    return std::unexpected(Errorf("game folder {} is not a folder", Q(root)));
  }
  std::error_code ec;
  walker w;
  w.rootCanon = fs::canonical(fs::path(root), ec);
  if (ec) return std::unexpected(Errorf("game folder {}: {}", Q(root), ec.message()));
  // The empty rel gives children of the root paths without a leading slash.
  if (base::Status st = w.dir(std::string(root), "", w.rootCanon); !st) {
    return std::unexpected(st.error());
  }
  // Byte order of the whole path, not folder by folder: "a-b" comes before "a/b".
  std::sort(w.files.begin(), w.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  // files is a member, not a local variable, so without the move it would be copied.
  return std::move(w.files);
}

}  // namespace publish
