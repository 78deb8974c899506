#include "patch/recover.h"

#include "platform/platform.h"

namespace patch {
namespace {

// Puts every file of the backup folder back at its place below the install root. Used when the
// journal that lists them cannot be read back, so that no old file is lost.
Status restoreBackups(const Layout& l, const std::string& dir, const std::string& rel,
                      touchedDirs& touched) {
  auto entries = platform::ListDir(dir);
  if (!entries) {
    if (base::HasKind(entries.error(), base::ErrorKind::kNotFound)) return {};
    return std::unexpected(entries.error());
  }
  for (const platform::DirEntry& e : *entries) {
    const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string child = platform::Join({dir, e.name});
    if (e.type == platform::FileType::kDirectory) {
      if (auto s = restoreBackups(l, child, childRel, touched); !s) return s;
      continue;
    }
    const std::string dst = abs(l, childRel);
    if (auto s = makeParent(l, dst, touched); !s) return s;
    touched.moved(child, dst);
    if (auto s = platform::Rename(child, dst); !s) return s;
  }
  return {};
}

}  // namespace

Status recover(const Layout& l, const commitHooks& hooks) {
  const std::string jpath = journalPath(l);
  auto bytes = readStateFile(jpath, kMaxJournalBytes);
  if (!bytes) {
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) {
      (void)platform::Remove(nextPath(l));
      return {};
    }
    return std::unexpected(bytes.error());
  }
  auto j = decodeJournal(*bytes);
  if (!j) {
    // Without the journal we cannot tell which steps ran. If installed.next.json is gone, the
    // commit had finished and the backups are only leftovers; otherwise put every backed-up file
    // back, which returns the root to the installed release (new-only files aside, which the
    // next update overwrites or leaves unused).
    if (exists(nextPath(l))) {
      if (hooks.log) hooks.log("the update journal is damaged; restoring the previous files");
      touchedDirs touched;
      if (auto s = restoreBackups(l, backupDir(l), "", touched); !s) return s;
      // The files are back before the journal that says where they were goes.
      if (auto s = touched.flush(); !s) return s;
    }
    (void)platform::Remove(jpath);
    (void)platform::Remove(nextPath(l));
    return {};
  }
  if (!j->Done) {
    if (hooks.log) hooks.log("rolling back an update that was interrupted");
    return rollback(l, *j);
  }
  if (exists(nextPath(l))) {
    if (auto s = platform::Rename(nextPath(l), installedPath(l)); !s) return s;
    // On disk before the journal goes, or a power cut could leave neither.
    if (auto s = platform::SyncDir(l.state); !s) return s;
  }
  (void)platform::Remove(jpath);
  return {};
}

}  // namespace patch
