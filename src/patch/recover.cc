#include "patch/recover.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace patch {
namespace {

// Puts every file of the backup folder back at its place below the install root. Used when the
// journal that lists them cannot be used, so that no old file is lost. Only real folders and
// files below the root count: a link in place of the backup folder, of a folder in it or of a
// file is left where it is, so nothing is fetched from outside the root.
Status restoreBackups(const Layout& l, const std::string& dir, const std::string& rel,
                      touchedDirs& touched) {
  const auto at = lookBelow(l.root, dir);
  if (!at || at->type != platform::FileType::kDirectory) return {};
  auto entries = platform::ListDir(dir);
  if (!entries) {
    if (base::HasKind(entries.error(), base::ErrorKind::kNotFound)) return {};
    return std::unexpected(entries.error());
  }
  for (const platform::DirEntry& e : *entries) {
    const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string child = platform::Join({dir, e.name});
    const std::string dst = abs(l, childRel);
    // What took the place of an entry of the other kind can only be new: a file where a folder
    // was, or a folder made for new files where a file was.
    // Only what a commit can have put here goes back: nothing lands in the state folder or in
    // place of the game folder.
    const bool usable = static_cast<bool>(CheckRel(childRel));
    const auto there = lookBelow(l.root, dst);
    if (e.type == platform::FileType::kDirectory) {
      if (!usable && childRel != kGameDir) continue;
      if (usable && there && there->type != platform::FileType::kDirectory) {
        (void)platform::Remove(dst);
      }
      if (auto s = restoreBackups(l, child, childRel, touched); !s) return s;
      continue;
    }
    if (e.type != platform::FileType::kRegular || !usable) continue;
    if (there && there->type == platform::FileType::kDirectory) {
      if (auto s = platform::RemoveAll(dst); !s) return s;
      touched.add(dst);
    }
    if (auto s = makeParent(l, dst, touched); !s) return s;
    touched.moved(child, dst);
    if (auto s = platform::Rename(child, dst); !s) return s;
  }
  return {};
}

// Recovery without a journal to go by: which steps ran is unknown. If installed.next.json is
// gone, the commit had finished and the backups are only leftovers; otherwise every backed-up
// file goes back, which returns the root to the installed release (new-only files aside, which
// the next update overwrites or leaves unused).
Status restoreWithoutJournal(const Layout& l, const commitHooks& hooks, std::string_view why) {
  if (exists(nextPath(l))) {
    if (hooks.log) hooks.log(fmt::format("{}; restoring the previous files", why));
    touchedDirs touched;
    if (auto s = restoreBackups(l, backupDir(l), "", touched); !s) return s;
    // The files are back before the journal that says where they were goes.
    if (auto s = touched.flush(); !s) return s;
  }
  (void)platform::Remove(journalPath(l));
  (void)platform::Remove(nextPath(l));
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
  if (!j) return restoreWithoutJournal(l, hooks, "the update journal is damaged");
  if (auto usable = CheckJournal(*j); !usable) {
    // Not what a commit writes: planted, or from a launcher with other rules. It is kept for
    // whoever wants to see it, out of the way of every later run.
    const std::string aside = platform::Join({l.state, kRefusedJournalName});
    if (!platform::Rename(jpath, aside)) (void)platform::Remove(jpath);
    const std::string why = fmt::format("the update journal was set aside as {}: {}",
                                        kRefusedJournalName, usable.error());
    if (!exists(nextPath(l)) && hooks.log) hooks.log(why);
    return restoreWithoutJournal(l, hooks, why);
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
