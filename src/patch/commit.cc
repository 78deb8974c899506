#include "patch/commit.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "patch/plan.h"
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
  return platform::Join({versionStagingDir(l, version), platform::FromSlash(rel)});
}

void removeQuietly(std::string_view path) { (void)platform::Remove(path); }

// Moves a new file at its destination back to the staging folder; deletes it if that fails. A
// destination reached through a link is not the engine's: it stays.
void moveBack(const Layout& l, std::string_view version, std::string_view rel,
              touchedDirs& touched) {
  const std::string dst = abs(l, rel);
  if (!lookBelow(l.root, dst)) return;
  const std::string target = stagedRel(l, version, rel);
  (void)makeParent(l, target, touched);
  touched.moved(dst, target);
  if (!platform::Rename(dst, target)) removeQuietly(dst);
}

// Rels as the install root's file system tells names apart: where it ignores letter case, "Data"
// and "data" are one entry. Asked of the disk only once a commit reshapes a folder.
class relKeys {
 public:
  explicit relKeys(const Layout& l) : l_(l) {}

  std::string key(std::string_view rel) {
    if (!caseBlind_) caseBlind_ = ignoresCase(l_.root, kGameDir);
    std::string k(rel);
    if (*caseBlind_) {
      for (char& c : k) c = base::LowerASCII(c);
    }
    return k;
  }

 private:
  const Layout& l_;
  std::optional<bool> caseBlind_;
};

// Walks the folders on the way to f's destination below the game folder. A link among them is
// deleted (the link alone), so that no step moves anything through it and hadOld tells what
// really lies below the root. Returns the rel of the first entry that is no folder: a file where
// the new release has a folder, which a step must move away before f's.
// absent is set when a folder on the way is missing: nothing lies at f's place then either. The
// folders found missing go into missing and are not looked up again (nothing makes folders
// until the steps run).
std::optional<std::string> inTheWay(const Layout& l, const File& f, realDirs& known,
                                    realDirs& missing, bool& absent) {
  absent = false;
  if (f.Self) return std::nullopt;  // right in the root
  const std::string_view path = f.Path;
  for (size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1)) {
    const std::string at = platform::Join({l.game, platform::FromSlash(path.substr(0, end))});
    if (known.has(at)) continue;
    if (missing.has(at)) {
      absent = true;
      return std::nullopt;
    }
    auto info = platform::Lstat(at);
    if (!info) {
      if (base::HasKind(info.error(), base::ErrorKind::kNotFound)) {
        missing.add(at);
        absent = true;
      }
      return std::nullopt;
    }
    if (info->type == platform::FileType::kDirectory) {
      known.add(at);
      continue;
    }
    if (info->type == platform::FileType::kSymlink) {
      (void)platform::Remove(at);
      return std::nullopt;
    }
    return fmt::format("{}/{}", kGameDir, path.substr(0, end));
  }
  return std::nullopt;
}

// The steps of a commit: one per changed file, in order, then one per removed file present.
//
// A release may turn a file into a folder or a folder into a file, and the old entry must be out
// of the way before the new one goes in:
// - a file where a new file's folder belongs gets a step of its own right before the new file's,
//   which moves it to the backup folder (it is the removal step of that file, moved forward);
// - a folder where a new file belongs is moved to the backup folder whole by the new file's step
//   (hadOld), and with it the removed files below it: these get no steps of their own, as their
//   backup paths lie inside the folder's.
// Walking back, a rollback then puts the new file back in staging before the old file or folder
// returns from the backup folder, with no step kind beyond the three a journal always had.
std::vector<journalOp> makeSteps(const Layout& l, const std::vector<File>& changed,
                                 const std::vector<File>& removed) {
  std::vector<journalOp> ops;
  ops.reserve(changed.size() + removed.size());
  relKeys keys(l);
  realDirs known, missing;
  std::unordered_set<std::string> aside;    // keys of files moved away for a new folder
  std::unordered_set<std::string> folders;  // keys of folders moved away for a new file
  for (const File& f : changed) {
    bool absent = false;
    if (auto blocking = inTheWay(l, f, known, missing, absent)) {
      if (aside.insert(keys.key(*blocking)).second) ops.push_back({*blocking, true, false});
    }
    const std::string rel = destRel(f);
    if (absent) {  // a fresh install looks up each missing folder once, and no file below it
      ops.push_back({rel, false, true});
      continue;
    }
    auto info = platform::Lstat(dest(l, f));
    if (info && info->type == platform::FileType::kDirectory) folders.insert(keys.key(rel));
    ops.push_back({rel, info.has_value(), true});
  }
  const auto carried = [&](const std::string& rel) {
    if (folders.empty()) return false;
    for (size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1)) {
      if (folders.contains(keys.key(std::string_view(rel).substr(0, end)))) return true;
    }
    return false;
  };
  for (const File& f : removed) {
    const std::string rel = destRel(f);
    if ((!aside.empty() && aside.contains(keys.key(rel))) || carried(rel)) continue;
    const std::string dst = dest(l, f);
    if (unlinkParents(l.root, dst, &known) && exists(dst)) ops.push_back({rel, true, false});
  }
  return ops;
}

}  // namespace

Status CheckJournal(const journal& j) {
  if (auto s = CheckStoreName("version", j.Version); !s) return s;
  for (size_t i = 0; i < j.Ops.size(); ++i) {
    if (auto s = CheckRel(j.Ops[i].Rel); !s) {
      return base::Fail("ops[{}].rel {} is not usable ({})", i, base::Q(j.Ops[i].Rel), s.error());
    }
  }
  return {};
}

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
      // The step never moved anything, or what lies there is reached through a link: either
      // way nothing is there that the engine put there.
      if (!lookBelow(l.root, backup)) continue;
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
  journal j{m.Version, makeSteps(l, changed, removed), false};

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
  // The folders found real or made by the steps, each looked up once rather than once per file
  // below it: until the steps end only the commit changes them. A rollback looks again.
  realDirs folders;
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
