// The chunk progress log: which chunks of the files being built are already in their staged
// copies, so that an interrupted build resumes where it stopped.
//
// Held in memory in updater::prog under updater::progMu and mirrored in "progress.log" at the top
// of the staging folder, one line "{rel}\t{index}\n" per finished chunk. The log is advisory:
// every staged file is verified before it is installed, so every error here is swallowed and at
// worst costs the work of fetching a chunk again. The line format, and how torn and damaged lines
// are read: doc/formats.md, "Chunk progress log".
//
// Thread safety: isDone, markDone and clearProgress may be called from many workers at once;
// each holds progMu for its whole work, markDone including its append to the file. progMu is the
// innermost lock: nothing here takes another lock while holding it. loadProgress runs before any
// worker starts, saveProgress and closeProgress between build passes and after the last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace patch {

struct updater;

// The log file of a run, open for appending from the first finished chunk until it is closed:
// one open per run instead of one per chunk. Owned by the updater (updater::progFile) and used
// under progMu only; its destructor closes the file on every path out of the run.
class progressFile {
 public:
  progressFile() = default;
  progressFile(const progressFile&) = delete;
  progressFile& operator=(const progressFile&) = delete;

  // Writes line to the log of stagingDir in one write, first opening that log for appending
  // (created 0644 when missing) unless it is already open. Errors are swallowed; a failed open is
  // tried again at the next line.
  void append(std::string_view stagingDir, std::string_view line);

  // Closes the file, if open. The next append opens it again.
  void close();

 private:
  std::string dir_;                     // the staging folder of the open file
  std::optional<platform::File> file_;  // none while closed
};

// Replaces the progress set with the content of the staging folder's log. A missing or
// unreadable log gives an empty set; damaged lines are skipped; reading stops at a line longer
// than 64 KiB, keeping what came before.
void loadProgress(updater& u, std::string_view stagingDir);

// True when chunk index of rel is done.
[[nodiscard]] bool isDone(updater& u, std::string_view rel, int64_t index);

// Records chunk index of rel as done, in memory and by one append to the log (progressFile).
void markDone(updater& u, std::string_view stagingDir, std::string_view rel, int64_t index);

// Forgets every chunk of rel, in memory only; the next saveProgress rewrites the log.
void clearProgress(updater& u, std::string_view rel);

// Rewrites the log from the progress set through atomicWrite, closing the open file first.
void saveProgress(updater& u, std::string_view stagingDir);

// Closes the log's file: the build is over, and the staging folder is about to be committed and
// deleted, which some systems refuse for a folder with an open file.
void closeProgress(updater& u);

}  // namespace patch
