// The install root's tree and the small file tools the engine shares.
//
//   RoDizudizi.exe                 the self file
//   game/                          the installed game
//   state/installed.json           the installed manifest's bytes
//   state/installed.next.json      the manifest being committed
//   state/journal.json             the commit journal
//   state/journal.refused.json     a journal that recovery would not act on
//   state/launcher.log, launcher.lock
//   state/channels.json            highest sequence accepted per signed channel
//   state/staging/{version}/       new files being built; progress.log at its top
//   state/parts/{h}.part           chunk downloads under way
//   state/backup/                  installed files moved aside during a commit
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace patch {

// The names of the install root's tree. Every other file asks for them here.
inline constexpr std::string_view kGameDir = "game";
inline constexpr std::string_view kStateDir = "state";
// In the state folder.
inline constexpr std::string_view kInstalledName = "installed.json";
inline constexpr std::string_view kNextName = "installed.next.json";
inline constexpr std::string_view kJournalName = "journal.json";
// Where recovery sets aside a journal that breaks a rule (CheckJournal).
inline constexpr std::string_view kRefusedJournalName = "journal.refused.json";
inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::string_view kPartsDir = "parts";
inline constexpr std::string_view kBackupDir = "backup";
inline constexpr std::string_view kLogName = "launcher.log";
inline constexpr std::string_view kLockName = "launcher.lock";
// The highest sequence number accepted per signed channel.
inline constexpr std::string_view kChannelsName = "channels.json";
// At the top of a version's staging folder.
inline constexpr std::string_view kProgressLogName = "progress.log";

// The longest state files read. installed.json holds a manifest's bytes. The journal names each
// file of the two releases of a commit at most once, in fewer bytes than their manifests spend on
// it (a manifest lists its hash and chunks too), so two manifests' worth is more than any needs.
inline constexpr int64_t kMaxInstalledBytes = kMaxManifestBytes;
inline constexpr int64_t kMaxJournalBytes = 2 * kMaxManifestBytes;
// The progress log holds a line per chunk built; past this much of it, what is left over costs
// only the rebuild of its chunks.
inline constexpr int64_t kMaxProgressLogBytes = 2 * kMaxManifestBytes;

// The three folders of an update run that every path below is formed from.
struct Layout {
  std::string root;   // the install root
  std::string game;   // root/game
  std::string state;  // root/state
};

// The layout of an install root.
Layout MakeLayout(std::string_view root);

// A file's install-relative name with "/": "game/" + Path, or Path for the self file.
std::string destRel(const File& f);
// Whether rel is a rel the engine could have made: "game/" and a path that ValidPath accepts, or
// exactly kSelfPath. Rels read back from the state folder pass it before they name a path, so
// that nothing there leads out of the install root or into the state folder.
[[nodiscard]] base::Status CheckRel(std::string_view rel);
// Where the file is installed.
std::string dest(const Layout& l, const File& f);
// Where the file is staged: state/staging/{version}/{rel}.
std::string staged(const Layout& l, std::string_view version, const File& f);
// The staging folder of a version.
std::string versionStagingDir(const Layout& l, std::string_view version);
// root/{rel}; for any file, abs(destRel(f)) == dest(f).
std::string abs(const Layout& l, std::string_view rel);
// state/backup/{rel}.
std::string backupOf(const Layout& l, std::string_view rel);
// state/journal.json.
std::string journalPath(const Layout& l);
// state/installed.json.
std::string installedPath(const Layout& l);
// state/channels.json.
std::string channelsPath(const Layout& l);
// state/installed.next.json.
std::string nextPath(const Layout& l);
// state/staging, the parent of every version's staging folder.
std::string stagingRoot(const Layout& l);
// state/parts.
std::string partsDir(const Layout& l);
// state/backup.
std::string backupDir(const Layout& l);

// True when the file system reports an entry at path (a final link not followed); any failure
// of the query counts as false.
bool exists(std::string_view path);

// Links below the install root are never followed: whatever one points to lies outside what the
// engine owns. These tools walk a path from a folder top (trusted: the install root or one of its
// own folders) down, one segment at a time, without following links.

// Folders that lookBelow found to be real folders, not links. Kept by a caller for one pass over
// many paths (a plan), so that a folder is looked up once rather than once per file below it.
// Safe to share between threads.
class realDirs {
 public:
  bool has(const std::string& dir) const;
  void add(const std::string& dir);

 private:
  mutable base::Mutex mu_;
  std::unordered_set<std::string> dirs_ GUARDED_BY(mu_);
};

// The entry at path, a folder below top. None when the lookup fails or when a folder between top
// and path is a link (or no folder): the entry is then not below top at all. The folders found in
// known, when given, are taken as real without a lookup, and those found real are added to it.
std::optional<platform::FileInfo> lookBelow(std::string_view top, std::string_view path,
                                            realDirs* known = nullptr);

// Makes dir and its missing parents below top. A link found where one of these folders belongs is
// deleted (the link alone, never what it points to) and a real folder is made in its place.
// Each folder created is appended to made, when given, so that its parent can be flushed. The
// folders in known, when given, are taken as real without a lookup, and those found real or made
// are added to it: for a caller that makes the folders of many files, where nothing else
// changes them meanwhile.
[[nodiscard]] base::Status makeDirsBelow(std::string_view top, std::string_view dir,
                                         std::vector<std::string>* made = nullptr,
                                         realDirs* known = nullptr);

// Deletes the first link among the folders between top and path, so that path no longer leads
// through it. Reports nothing. True when every folder on the way is a real one, so that path may
// exist; false when one is missing, was a link or is no folder. known as for makeDirsBelow;
// missing, when given, keeps the folders that were found missing (or deleted, or no folder) and
// takes them as such without a lookup: for a caller that makes no folders meanwhile.
bool unlinkParents(std::string_view top, std::string_view path, realDirs* known = nullptr,
                   realDirs* missing = nullptr);

// The folders whose entries a run of moves changed. A rename is on disk only once its folders
// are flushed, so the commit, the rollback and recovery flush them before the journal says the
// moves happened (or, after a rollback, before the journal goes): a power cut must not keep the
// journal's word and lose the moves.
struct touchedDirs {
  std::set<std::string> dirs;

  void add(std::string_view path) { dirs.insert(platform::Dir(path)); }
  void moved(std::string_view from, std::string_view to) {
    add(from);
    add(to);
  }
  // Folders made: their parents hold the new entries.
  void made(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) add(f);
  }
  // Flushes every folder; one deleted since (emptied and pruned) has nothing left to keep.
  [[nodiscard]] base::Status flush() const;
};

// Makes the folder of path below the install root, as makeDirsBelow, noting the folders made.
[[nodiscard]] base::Status makeParent(const Layout& l, std::string_view path, touchedDirs& touched,
                                      realDirs* known = nullptr);

// Deletes the entry at path if it is a link. Reports nothing.
void dropLink(std::string_view path);

// The bytes of the state file at path, at most limit of them: one longer fails ("PATH: larger
// than N bytes"), and so does one that is no regular file (a FIFO is never waited on). A missing
// file fails with kNotFound.
[[nodiscard]] base::Result<std::string> readStateFile(std::string_view path, int64_t limit);

// Replaces the file at path with data through a temporary file of a name of its own beside it,
// flushed to disk before the rename, so a reader sees the old or the new content, never a mix.
// The temporary file is created exclusively, so a link planted under its name is never followed;
// the rename replaces a link at path itself, never what it points to. The folder is flushed after
// the rename, so the new content is on disk when this returns.
[[nodiscard]] base::Status atomicWrite(std::string_view path, std::string_view data);

// Deletes the temporary files that atomicWrite left in dir when it was interrupted. Only while no
// atomicWrite into dir can run. Reports nothing.
void removeTemporaryFiles(std::string_view dir);

// Deletes every folder in root (stagingRoot) except the one named keep. Reports nothing.
void cleanOtherStages(std::string_view root, std::string_view keep);

// Deletes dir and then its parents while they are empty, stopping at stop. A folder reached
// through a link below stop is never deleted. Reports nothing.
void pruneEmptyDirs(std::string_view dir, std::string_view stop);

}  // namespace patch
