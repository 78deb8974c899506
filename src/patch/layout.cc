#include "patch/layout.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace patch {

using platform::FromSlash;
using platform::Join;

Layout MakeLayout(std::string_view root) {
  return Layout{std::string(root), Join({root, kGameDir}), Join({root, kStateDir})};
}

std::string destRel(const File& f) {
  return f.Self ? f.Path : fmt::format("{}/{}", kGameDir, f.Path);
}

std::string dest(const Layout& l, const File& f) {
  return Join({f.Self ? l.root : l.game, FromSlash(f.Path)});
}

std::string staged(const Layout& l, std::string_view version, const File& f) {
  return Join({l.state, kStagingDir, version, FromSlash(destRel(f))});
}

std::string stagingDir(const Layout& l, std::string_view version) {
  return Join({l.state, kStagingDir, version});
}

std::string abs(const Layout& l, std::string_view rel) { return Join({l.root, FromSlash(rel)}); }

std::string backupOf(const Layout& l, std::string_view rel) {
  return Join({l.state, kBackupDir, FromSlash(rel)});
}

std::string journalPath(const Layout& l) { return Join({l.state, kJournalName}); }

std::string installedPath(const Layout& l) { return Join({l.state, kInstalledName}); }

std::string nextPath(const Layout& l) { return Join({l.state, kNextName}); }

std::string stagingRoot(const Layout& l) { return Join({l.state, kStagingDir}); }

std::string partsDir(const Layout& l) { return Join({l.state, kPartsDir}); }

std::string backupDir(const Layout& l) { return Join({l.state, kBackupDir}); }

bool exists(std::string_view path) { return platform::Lstat(path).has_value(); }

base::Status atomicWrite(std::string_view path, std::string_view data) {
  const std::string tmp = std::string(path) + ".tmp";
  // Truncating reuses a temporary file that an interrupted earlier write left behind.
  Result<platform::File> f = platform::Open(tmp, platform::OpenMode::kReadWriteTrunc, 0666);
  if (!f) return std::unexpected(std::move(f.error()));
  Status st = f->Write(data);
  if (st) st = f->Sync();
  Status closed = f->Close();
  if (st && !closed) st = std::move(closed);
  if (!st) {
    (void)platform::Remove(tmp);
    return st;
  }
  return platform::Rename(tmp, path);
}

void cleanOtherStages(std::string_view stagingDir, std::string_view keep) {
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(stagingDir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.type == platform::FileType::kDirectory && e.name != keep) {
      (void)platform::RemoveAll(Join({stagingDir, e.name}));
    }
  }
}

void pruneEmptyDirs(std::string_view dir, std::string_view stop) {
  std::string d(dir);
  // A plain text prefix test: callers pass folders below the game folder, and RemoveDir refuses
  // anything that is not an empty folder, so the loop cannot climb past what it may delete.
  while (d != stop && d.starts_with(stop)) {
    if (!platform::RemoveDir(d)) return;
    d = platform::Dir(d);
  }
}

}  // namespace patch
