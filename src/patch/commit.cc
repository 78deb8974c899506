#include "patch/commit.h"

#include <vector>

#include "base/json.h"
#include "platform/platform.h"

namespace patch {

template <typename V>
void JsonFields(V& v, journalOp& op) {
  v("rel", op.Rel);
  v("hadOld", op.HadOld);
  v("new", op.New);
}

template <typename V>
void JsonFields(V& v, journal& j) {
  v("version", j.Version);
  v("ops", j.Ops);
  v("done", j.Done);
}

std::string encodeJournal(const journal& j) { return base::json::Encode(j); }

Result<journal> decodeJournal(std::string_view bytes) { return base::json::Decode<journal>(bytes); }

namespace {

// The staged path of a rel for a version: where a rollback puts a new file back.
std::string stagedRel(const Layout& l, std::string_view version, std::string_view rel) {
  return platform::Join({stagingDir(l, version), platform::FromSlash(rel)});
}

void removeQuietly(std::string_view path) { (void)platform::Remove(path); }

// Moves a new file at its destination back to the staging folder; deletes it if that fails.
void moveBack(const Layout& l, std::string_view version, std::string_view rel,
              touchedDirs& touched) {
  const std::string dst = abs(l, rel);
  if (!exists(dst)) return;
  const std::string target = stagedRel(l, version, rel);
  (void)makeParent(l, target, touched);
  touched.moved(dst, target);
  if (!platform::Rename(dst, target)) removeQuietly(dst);
}

}  // namespace

Status writeJournal(const Layout& l, const journal& j) {
  return atomicWrite(journalPath(l), encodeJournal(j));
}

Status rollback(const Layout& l, const journal& j) {
  Status first;
  const auto remember = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  touchedDirs touched;
  for (auto op = j.Ops.rbegin(); op != j.Ops.rend(); ++op) {
    const std::string dst = abs(l, op->Rel);
    if (op->HadOld) {
      const std::string backup = backupOf(l, op->Rel);
      if (!exists(backup)) continue;  // the step never moved anything
      if (op->New) moveBack(l, j.Version, op->Rel, touched);
      Status s = makeParent(l, dst, touched);
      touched.moved(backup, dst);
      if (s) s = platform::Rename(backup, dst);
      remember(std::move(s));
    } else if (op->New) {
      moveBack(l, j.Version, op->Rel, touched);
      pruneEmptyDirs(platform::Dir(dst), l.game);
    }
  }
  if (first) first = touched.flush();
  if (!first) return first;
  removeQuietly(nextPath(l));
  removeQuietly(journalPath(l));
  return {};
}

Status commit(const Layout& l, const commitHooks& hooks, const Manifest& m,
              std::string_view rawManifest, const std::vector<File>& changed,
              const std::vector<File>& removed) {
  journal j{m.Version, {}, false};
  j.Ops.reserve(changed.size() + removed.size());
  // The folders found real or made by this commit, each looked up once rather than once per
  // file below it: until the steps end only the commit changes them. A rollback looks again.
  realDirs folders;
  {
    // A linked folder on the way to a destination goes first (the link alone), so that no step
    // moves anything through it and hadOld tells what really lies below the root. Below a
    // missing folder (a fresh install) nothing is looked up again: none is made until the steps.
    realDirs missing;
    const auto there = [&](const std::string& dst) {
      return unlinkParents(l.root, dst, &folders, &missing) && exists(dst);
    };
    for (const File& f : changed) j.Ops.push_back({destRel(f), there(dest(l, f)), true});
    for (const File& f : removed) {
      if (there(dest(l, f))) j.Ops.push_back({destRel(f), true, false});
    }
  }

  // A rollback takes whatever lies at a step's backup path for the file that step moved there, so
  // nothing may lie there before the first step: a leftover would be put over the installed file.
  // Other leftovers may stay: the previous launcher's file cannot be deleted while it still runs.
  platform::TryRemoveAll(backupDir(l));
  for (const journalOp& op : j.Ops) {
    if (!op.HadOld) continue;
    if (auto s = platform::RemoveAll(backupOf(l, op.Rel)); !s) {
      return base::Fail("cannot empty the backup folder: {}", base::W(s.error()));
    }
  }

  if (auto s = atomicWrite(nextPath(l), rawManifest); !s) return s;
  if (auto s = writeJournal(l, j); !s) return s;

  touchedDirs touched;
  const auto runSteps = [&]() -> Status {
    for (size_t i = 0; i < j.Ops.size(); ++i) {
      const journalOp& op = j.Ops[i];
      if (hooks.beforeOp) {
        if (auto s = hooks.beforeOp(static_cast<int>(i)); !s) return s;
      }
      const std::string dst = abs(l, op.Rel);
      if (op.HadOld) {
        const std::string backup = backupOf(l, op.Rel);
        if (auto s = makeParent(l, backup, touched, &folders); !s) return s;
        touched.moved(dst, backup);
        if (auto s = platform::Rename(dst, backup); !s) {
          return base::Fail("cannot replace {} (is the game running?): {}", op.Rel, base::W(s.error()));
        }
      }
      if (op.New) {
        if (auto s = makeParent(l, dst, touched, &folders); !s) return s;
        const std::string from = stagedRel(l, j.Version, op.Rel);
        touched.moved(from, dst);
        if (auto s = platform::Rename(from, dst); !s) return s;
      }
    }
    if (auto s = touched.flush(); !s) return s;
    j.Done = true;
    return writeJournal(l, j);
  };

  if (Status s = runSteps(); !s) {
    const Error& e = s.error();
    if (Status r = rollback(l, j); !r) {
      return base::Fail("{} (and the rollback failed: {})", base::W(e), r.error());
    }
    return base::Fail("{}; the previous version was put back", base::W(e));
  }

  // Every new file is in place and the journal says so: from here a failure is finished by the
  // next recover, never rolled back.
  if (auto s = platform::Rename(nextPath(l), installedPath(l)); !s) return s;
  // On disk before the journal goes, or a power cut could leave neither.
  if (auto s = platform::SyncDir(l.state); !s) return s;
  removeQuietly(journalPath(l));
  for (const File& f : removed) pruneEmptyDirs(platform::Dir(dest(l, f)), l.game);
  return {};
}

}  // namespace patch
