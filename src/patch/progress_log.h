// The chunk progress log: which chunks of the files being built are already in their staged
// copies, so that an interrupted build resumes where it stopped.
//
// Held in memory in updater::prog under updater::progMu and mirrored in "progress.log" at the top
// of the staging folder, one line "{rel}\t{index}\n" per finished chunk. The log is advisory:
// every staged file is verified before it is installed, so every error here is swallowed and at
// worst costs the work of fetching a chunk again.
//
// Thread safety: isDone, markDone and clearProgress may be called from many workers at once;
// each holds progMu for its whole work, markDone including its append to the file. progMu is the
// innermost lock: nothing here takes another lock while holding it. loadProgress runs before any
// worker starts, saveProgress between build passes.
#pragma once

#include <cstdint>
#include <string_view>

namespace patch {

struct updater;

// Replaces the progress set with the content of the staging folder's log. A missing or
// unreadable log gives an empty set; damaged lines are skipped; reading stops at a line longer
// than 64 KiB, keeping what came before.
void loadProgress(updater& u, std::string_view stagingDir);

// True when chunk index of rel is done.
[[nodiscard]] bool isDone(updater& u, std::string_view rel, int64_t index);

// Records chunk index of rel as done, in memory and by one append to the log.
void markDone(updater& u, std::string_view stagingDir, std::string_view rel, int64_t index);

// Forgets every chunk of rel, in memory only; the next saveProgress rewrites the log.
void clearProgress(updater& u, std::string_view rel);

// Rewrites the log from the progress set through atomicWrite.
void saveProgress(updater& u, std::string_view stagingDir);

}  // namespace patch
