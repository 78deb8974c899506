#include "patch/layout.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/platform.h"

namespace patch {
namespace {

bool isLink(const Result<platform::FileInfo>& info) {
  return info && info->type == platform::FileType::kSymlink;
}

}  // namespace

using platform::FromSlash;
using platform::Join;

Layout MakeLayout(std::string_view root) {
  // Clean like every path joined from it, so that a path below the root starts with the root's
  // own text (lookBelow, makeDirsBelow).
  return Layout{platform::Clean(root), Join({root, kGameDir}), Join({root, kStateDir})};
}

std::string destRel(const File& f) {
  return f.Self ? std::string(f.Path) : fmt::format("{}/{}", kGameDir, f.Path);
}

base::Status CheckRel(std::string_view rel) {
  if (rel == kSelfPath) return {};
  if (!rel.starts_with(kGameDir) || rel.size() == kGameDir.size() || rel[kGameDir.size()] != '/') {
    return base::Fail("not below {}/ and not {}", kGameDir, kSelfPath);
  }
  return ValidPath(rel.substr(kGameDir.size() + 1));
}

std::string dest(const Layout& l, const File& f) {
  return Join({f.Self ? l.root : l.game, FromSlash(f.Path)});
}

std::string staged(const Layout& l, std::string_view version, const File& f) {
  return Join({l.state, kStagingDir, version, FromSlash(destRel(f))});
}

std::string versionStagingDir(const Layout& l, std::string_view version) {
  return Join({l.state, kStagingDir, version});
}

std::string abs(const Layout& l, std::string_view rel) { return Join({l.root, FromSlash(rel)}); }

std::string backupOf(const Layout& l, std::string_view rel) {
  return Join({l.state, kBackupDir, FromSlash(rel)});
}

std::string journalPath(const Layout& l) { return Join({l.state, kJournalName}); }

std::string installedPath(const Layout& l) { return Join({l.state, kInstalledName}); }

std::string channelsPath(const Layout& l) { return Join({l.state, kChannelsName}); }

std::string nextPath(const Layout& l) { return Join({l.state, kNextName}); }

std::string stagingRoot(const Layout& l) { return Join({l.state, kStagingDir}); }

std::string partsDir(const Layout& l) { return Join({l.state, kPartsDir}); }

std::string backupDir(const Layout& l) { return Join({l.state, kBackupDir}); }

bool exists(std::string_view path) { return platform::Lstat(path).has_value(); }

bool realDirs::has(const std::string& dir) const {
  base::MutexLock lock(mu_);
  return dirs_.contains(dir);
}

void realDirs::add(const std::string& dir) {
  base::MutexLock lock(mu_);
  dirs_.insert(dir);
}

std::optional<platform::FileInfo> lookBelow(std::string_view top, std::string_view path,
                                            realDirs* known) {
  const auto segs = platform::SegmentsBelow(top, path);
  if (!segs) return std::nullopt;
  std::string at(top);
  for (size_t i = 0; i < segs->size(); ++i) {
    at = platform::Join({at, (*segs)[i]});
    const bool last = i + 1 == segs->size();
    if (!last && known != nullptr && known->has(at)) continue;
    auto info = platform::Lstat(at);
    if (!info) return std::nullopt;
    if (last) return *info;
    if (info->type != platform::FileType::kDirectory) return std::nullopt;
    if (known != nullptr) known->add(at);
  }
  return std::nullopt;
}

base::Status makeDirsBelow(std::string_view top, std::string_view dir,
                           std::vector<std::string>* made, realDirs* known) {
  const auto segs = platform::SegmentsBelow(top, dir);
  if (!segs) return platform::MakeDirs(dir);
  std::string at(top);
  for (std::string_view seg : *segs) {
    at = platform::Join({at, seg});
    if (known != nullptr && known->has(at)) continue;
    auto info = platform::Lstat(at);
    if (!info || info->type != platform::FileType::kDirectory) {
      if (isLink(info)) {
        if (auto s = platform::Remove(at); !s) return s;
      }
      // Its parent is a real folder by now, so this makes at most this one folder (or reports
      // what else lies here).
      if (auto s = platform::MakeDirs(at); !s) return s;
      if (made != nullptr) made->push_back(at);
    }
    if (known != nullptr) known->add(at);
  }
  return {};
}

bool unlinkParents(std::string_view top, std::string_view path, realDirs* known,
                   realDirs* missing) {
  const auto segs = platform::SegmentsBelow(top, path);
  if (!segs) return true;  // nothing of top's to look at
  std::string at(top);
  for (size_t i = 0; i + 1 < segs->size(); ++i) {
    at = platform::Join({at, (*segs)[i]});
    if (known != nullptr && known->has(at)) continue;
    if (missing != nullptr && missing->has(at)) return false;
    auto info = platform::Lstat(at);
    if (isLink(info)) (void)platform::Remove(at);
    if (!info || info->type != platform::FileType::kDirectory) {
      if (missing != nullptr) missing->add(at);
      return false;
    }
    if (known != nullptr) known->add(at);
  }
  return true;
}

base::Status touchedDirs::flush() const {
  for (const std::string& d : dirs) {
    if (auto s = platform::SyncDir(d);
        !s && !base::HasKind(s.error(), base::ErrorKind::kNotFound)) {
      return s;
    }
  }
  return {};
}

base::Status makeParent(const Layout& l, std::string_view path, touchedDirs& touched,
                        realDirs* known) {
  std::vector<std::string> made;
  base::Status s = makeDirsBelow(l.root, platform::Dir(path), &made, known);
  touched.made(made);
  return s;
}

void dropLink(std::string_view path) {
  if (isLink(platform::Lstat(path))) (void)platform::Remove(path);
}

base::Result<std::string> readStateFile(std::string_view path, int64_t limit) {
  // Its length first, so that a huge file costs no read of limit bytes.
  if (auto info = platform::Lstat(path); info && info->size > limit) {
    return base::Fail("{}: larger than {} bytes", path, limit);
  }
  auto bytes = platform::ReadFile(path, limit);
  if (bytes && static_cast<int64_t>(bytes->size()) > limit) {
    return base::Fail("{}: larger than {} bytes", path, limit);
  }
  return bytes;
}

namespace {
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

base::Status atomicWrite(std::string_view path, std::string_view data) {
  // A name of its own per write: nothing can be waiting under it, and an exclusive create fails
  // on any entry there, a link included, rather than writing through it.
  static std::atomic<uint64_t> counter{0};
  Result<platform::File> f;
  std::string tmp;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = fmt::format("{}.{}-{}{}", path, platform::ProcessId(), counter.fetch_add(1), kTempSuffix);
    f = platform::Open(tmp, platform::OpenMode::kCreateExclusive, 0666);
    if (f || f.error().sys != platform::SysCode::kExists) break;
  }
  if (!f) return std::unexpected(std::move(f.error()));
  Status st = f->Write(data);
  if (st) st = f->Sync();
  Status closed = f->Close();
  if (st && !closed) st = std::move(closed);
  if (st) st = platform::Rename(tmp, path);
  if (!st) {
    (void)platform::Remove(tmp);
    return st;
  }
  // The rename is on disk only once its folder is: callers act on the new content being there.
  return platform::SyncDir(platform::Dir(path));
}

void removeTemporaryFiles(std::string_view dir) {
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.type != platform::FileType::kDirectory && e.name.ends_with(kTempSuffix)) {
      (void)platform::Remove(platform::Join({dir, e.name}));
    }
  }
}

void cleanOtherStages(std::string_view root, std::string_view keep) {
  // Listed through a link, the folders deleted would be someone else's.
  dropLink(root);
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(root);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.type == platform::FileType::kDirectory && e.name != keep) {
      platform::TryRemoveAll(Join({root, e.name}));
    }
  }
}

void pruneEmptyDirs(std::string_view dir, std::string_view stop) {
  std::string d(dir);
  // A plain text prefix test: callers pass folders below the game folder, and RemoveDir refuses
  // anything that is not an empty folder, so the loop cannot climb past what it may delete.
  while (d != stop && d.starts_with(stop)) {
    auto info = lookBelow(stop, d);
    if (!info || info->type != platform::FileType::kDirectory) return;
    if (!platform::RemoveDir(d)) return;
    d = platform::Dir(d);
  }
}

}  // namespace patch
