// The chunk progress log: which chunks of the files being built are already in their staged
// copies, so that an interrupted build resumes where it stopped.
//
// Held in memory by the run's progressSet (updater::prog) and mirrored in "progress.log" at the
// top of the staging folder, one line "{rel}\t{index}\n" per finished chunk. The log is
// advisory: every staged file is verified before it is installed, so every error here is
// swallowed and at worst costs the work of fetching a chunk again. The line format, and how torn
// and damaged lines are read: doc/formats.md, "Chunk progress log".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/platform.h"

namespace patch {

// Finds a std::string key by a std::string_view without making a copy of it.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The indexes of a file's done chunks, and the done chunks of every file by rel.
using chunkSet = std::unordered_set<int64_t>;
using progressMap = std::unordered_map<std::string, chunkSet, textHash, std::equal_to<>>;

// The log file of a run, open for appending from the first finished chunk until it is closed:
// one open per run instead of one per chunk. Owned by a progressSet and used under its lock only;
// its destructor closes the file on every path out of the run.
class progressFile {
 public:
  progressFile() = default;
  progressFile(const progressFile&) = delete;
  progressFile& operator=(const progressFile&) = delete;

  // Writes line to the log of versionStagingDir in one write, first opening that log for appending
  // (created 0644 when missing) unless it is already open. Errors are swallowed; a failed open is
  // tried again at the next line.
  void append(std::string_view versionStagingDir, std::string_view line);

  // Closes the file, if open. The next append opens it again.
  void close();

 private:
  std::string dir_;                     // the staging folder of the open file
  std::optional<platform::File> file_;  // none while closed
};

// The done chunks of one run's build, in memory and in the log's file.
//
// Thread safety: isDone, markDone and clearProgress may be called from many workers at once;
// each holds the set's lock for its whole work, markDone including its append to the file. That
// lock is the innermost: nothing here takes another lock while holding it, and a file's build
// state may be locked before it (build.h), never after. loadProgress runs before any worker
// starts, saveProgress and closeProgress between build passes and after the last.
class progressSet {
 public:
  progressSet() = default;
  progressSet(const progressSet&) = delete;
  progressSet& operator=(const progressSet&) = delete;

  // Replaces the set with the content of the staging folder's log. A missing or unreadable log
  // gives an empty set; damaged lines are skipped; reading stops at a line longer than 64 KiB,
  // keeping what came before.
  void loadProgress(std::string_view versionStagingDir) EXCLUDES(mu_);

  // True when chunk index of rel is done.
  [[nodiscard]] bool isDone(std::string_view rel, int64_t index) const EXCLUDES(mu_);

  // Records chunk index of rel as done, in memory and by one append to the log (progressFile).
  void markDone(std::string_view versionStagingDir, std::string_view rel, int64_t index)
      EXCLUDES(mu_);

  // Forgets every chunk of rel, in memory only; the next saveProgress rewrites the log.
  void clearProgress(std::string_view rel) EXCLUDES(mu_);

  // Rewrites the log from the set through atomicWrite, closing the open file first.
  void saveProgress(std::string_view versionStagingDir) EXCLUDES(mu_);

  // Closes the log's file: the build is over, and the staging folder is about to be committed
  // and deleted, which some systems refuse for a folder with an open file.
  void closeProgress() EXCLUDES(mu_);

  // A copy of the set: rel -> indexes of its done chunks.
  [[nodiscard]] progressMap snapshot() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  progressMap done_ GUARDED_BY(mu_);
  progressFile file_ GUARDED_BY(mu_);
};

}  // namespace patch
