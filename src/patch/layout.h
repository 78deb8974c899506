// The install root's tree and the small file tools the engine shares.
//
//   RoDizudizi.exe                 the self file
//   game/                          the installed game
//   state/installed.json           the installed manifest's bytes
//   state/installed.next.json      the manifest being committed
//   state/journal.json             the commit journal
//   state/launcher.log, launcher.lock
//   state/staging/{version}/       new files being built; progress.log at its top
//   state/parts/{h}.part           chunk downloads under way
//   state/backup/                  installed files moved aside during a commit
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "patch/manifest.h"

namespace patch {

// The names of the install root's tree. Every other file asks for them here.
inline constexpr std::string_view kGameDir = "game";
inline constexpr std::string_view kStateDir = "state";
// In the state folder.
inline constexpr std::string_view kInstalledName = "installed.json";
inline constexpr std::string_view kNextName = "installed.next.json";
inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::string_view kPartsDir = "parts";
inline constexpr std::string_view kBackupDir = "backup";
inline constexpr std::string_view kLogName = "launcher.log";
inline constexpr std::string_view kLockName = "launcher.lock";
// At the top of a version's staging folder.
inline constexpr std::string_view kProgressLogName = "progress.log";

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
// Where the file is installed.
std::string dest(const Layout& l, const File& f);
// Where the file is staged: state/staging/{version}/{rel}.
std::string staged(const Layout& l, std::string_view version, const File& f);
// The staging folder of a version.
std::string stagingDir(const Layout& l, std::string_view version);
// root/{rel}; for any file, abs(destRel(f)) == dest(f).
std::string abs(const Layout& l, std::string_view rel);
// state/backup/{rel}.
std::string backupOf(const Layout& l, std::string_view rel);
// state/journal.json.
std::string journalPath(const Layout& l);
// state/installed.json.
std::string installedPath(const Layout& l);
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

// Replaces the file at path with data through path + ".tmp", flushed to disk before the rename,
// so a reader sees the old or the new content, never a mix.
[[nodiscard]] base::Status atomicWrite(std::string_view path, std::string_view data);

// Deletes every folder in the staging folder except the one named keep. Reports nothing.
void cleanOtherStages(std::string_view stagingDir, std::string_view keep);

// Deletes dir and then its parents while they are empty, stopping at stop. Reports nothing.
void pruneEmptyDirs(std::string_view dir, std::string_view stop);

}  // namespace patch
