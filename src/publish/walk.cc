#include "publish/walk.h"

#include <fmt/ranges.h>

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

// How many refused entries the walk's error names; the count says how many more there are.
constexpr size_t kNamedRefusals = 20;

struct walker {
  fs::path rootCanon;
  std::set<fs::path> active;  // canonical folders being listed, to catch link loops
  std::vector<SourceFile> files;
  std::vector<std::string> emptyDirs;
  // Entries that cannot be published (links that cannot be followed, loops, special files): the
  // walk goes on past them, so that one run names them all.
  std::vector<std::string> refused;
  size_t refusedCount = 0;

  base::Status refuse(std::string message) {
    if (refused.size() < kNamedRefusals) refused.push_back(std::move(message));
    ++refusedCount;
    return {};
  }

  base::Status dir(const std::string& disk, const std::string& rel, const fs::path& canon) {
    if (!active.insert(canon).second) {
      return refuse(
          fmt::format("folder {} is reached again through a symbolic link (a loop)", Q(rel)));
    }
    auto entries = platform::ListDir(disk);
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty() && !rel.empty()) emptyDirs.push_back(rel);
    for (const platform::DirEntry& e : *entries) {
      const std::string childDisk = platform::Join({disk, e.name});
      const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (base::Status st = entry(childDisk, childRel, e.type); !st) return st;
    }
    active.erase(canon);
    return {};
  }

  base::Status entry(const std::string& disk, const std::string& rel, platform::FileType type) {
    fs::path canon;
    if (type == platform::FileType::kSymlink) {
      std::error_code ec;
      canon = fs::canonical(fs::path(disk), ec);
      if (ec) {
        return refuse(
            fmt::format("file {}: symbolic link cannot be followed: {}", Q(rel), ec.message()));
      }
      // A link to the game folder itself is a loop, which the folder walk reports.
      if (canon != rootCanon && !below(canon, rootCanon)) {
        return refuse(fmt::format("file {}: symbolic link leads outside the game folder (to {})",
                                  Q(rel), Q(canon.string())));
      }
      auto info = platform::Stat(disk);
      if (!info) return std::unexpected(info.error());
      type = info->type;
    }
    switch (type) {
      case platform::FileType::kRegular:
        files.push_back({rel, disk, false});
        return {};
      case platform::FileType::kDirectory: {
        if (canon.empty()) {
          std::error_code ec;
          canon = fs::canonical(fs::path(disk), ec);
          if (ec) return std::unexpected(Errorf("folder {}: {}", Q(rel), ec.message()));
        }
        return dir(disk, rel, canon);
      }
      default:
        return refuse(fmt::format("file {} is not a regular file or folder", Q(rel)));
    }
  }
};

}  // namespace

base::Result<std::vector<SourceFile>> WalkGame(std::string_view root,
                                               std::vector<std::string>* emptyDirs) {
  auto info = platform::Stat(root);
  if (!info) return std::unexpected(Errorf("game folder: {}", base::W(info.error())));
  if (info->type != platform::FileType::kDirectory) {
    return std::unexpected(Errorf("game folder {} is not a folder", Q(root)));
  }
  std::error_code ec;
  walker w;
  w.rootCanon = fs::canonical(fs::path(root), ec);
  if (ec) return std::unexpected(Errorf("game folder {}: {}", Q(root), ec.message()));
  if (base::Status st = w.dir(std::string(root), "", w.rootCanon); !st) {
    return std::unexpected(st.error());
  }
  if (w.refusedCount == 1) return base::Fail("{}", w.refused[0]);
  if (w.refusedCount > 1) {
    std::string more;
    if (w.refusedCount > w.refused.size()) {
      more = fmt::format("; and {} more", w.refusedCount - w.refused.size());
    }
    return base::Fail("{} files of the game folder cannot be published: {}{}", w.refusedCount,
                      fmt::join(w.refused, "; "), more);
  }
  // Byte order of the whole path, not folder by folder: "a-b" comes before "a/b".
  std::sort(w.files.begin(), w.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  if (emptyDirs != nullptr) {
    std::sort(w.emptyDirs.begin(), w.emptyDirs.end());
    *emptyDirs = std::move(w.emptyDirs);
  }
  return std::move(w.files);
}

bool Inside(std::string_view path, std::string_view dir) {
  // Canonical as far as the path exists, without a final separator ("game/" is "game").
  const auto resolved = [](std::string_view text, std::error_code& ec) {
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(text), ec), ec);
    if (!p.empty() && !p.has_filename()) p = p.parent_path();
    return p;
  };
  std::error_code pathError, dirError;
  const fs::path p = resolved(path, pathError);
  const fs::path d = resolved(dir, dirError);
  return !pathError && !dirError && (p == d || below(p, d));
}

}  // namespace publish
