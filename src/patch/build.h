// The staged build: assembling every changed file in the staging folder, chunk by chunk, from
// local copies and downloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patch/manifest.h"
#include "patch/plan.h"
#include "platform/platform.h"

namespace patch {

struct updater;

// The build state of one changed file. mu guards fh, openErr and didOpen; once open has
// succeeded, workers write through fh with positioned writes to disjoint ranges without the lock.
// The job that finishes the file's last chunk closes it, so the files open at once are those
// with chunks in work, however many files the release has. Lock order: mu before the progress
// log's lock.
struct fileState {
  const File* f = nullptr;
  std::mutex mu;
  std::optional<platform::File> fh;
  std::vector<int64_t> offs;  // offset of each chunk
  std::optional<Error> openErr;
  bool didOpen = false;
  std::string stagedAt;
  unsigned perm = 0644;           // for a staged file created now
  std::atomic<int64_t> left = 0;  // chunks not yet finished in this build

  // Flushes and closes the staged file, if open.
  [[nodiscard]] Status finish();
};

// Builds every file of changed in the staging folder stage of version. Chunks come from the
// progress log (already done), a local copy named by sources, a staged file of this build that
// already holds the chunk, or the chunk store: a chunk is downloaded at most once per build, and
// every local copy is checked against the chunk's hash. launch is the new manifest's launch
// path: its staged file is made executable like the self file.
[[nodiscard]] Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                              std::string_view launch, std::string_view stage,
                              const std::unordered_map<std::string, source>& sources,
                              const std::vector<File>& changed);

// Copies the n bytes at off in the file at path into dest at at, in pieces of at most
// kChunkPiece bytes, hashing them on the way. True when they hash to hash; false when the source
// cannot be read in full or holds other bytes (what was written then must be written again); an
// error when writing to dest fails.
[[nodiscard]] Result<bool> copyLocal(std::string_view path, int64_t off, std::string_view hash,
                                     int64_t n, const platform::File& dest, int64_t at);

}  // namespace patch
