// The staged build: assembling every changed file in the staging folder, chunk by chunk, from
// local copies and downloads.
#pragma once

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
// Lock order: mu before the progress log's lock.
struct fileState {
  const File* f = nullptr;
  std::mutex mu;
  std::optional<platform::File> fh;
  std::vector<int64_t> offs;  // offset of each chunk
  std::optional<Error> openErr;
  bool didOpen = false;
  std::string stagedAt;
  unsigned perm = 0644;  // for a staged file created now

  // Flushes and closes the staged file, if open.
  [[nodiscard]] Status finish();
};

// Builds every file of changed in the staging folder stage of version. Chunks come from the
// progress log (already done), a local copy named by sources, or the chunk store. launch is the
// new manifest's launch path: its staged file is made executable like the self file.
[[nodiscard]] Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                              std::string_view launch, std::string_view stage,
                              const std::unordered_map<std::string, source>& sources,
                              const std::vector<File>& changed);

// The chunk's bytes read from path at off, when they hash to hash; none otherwise.
[[nodiscard]] std::optional<std::string> readLocal(std::string_view path, int64_t off,
                                                   std::string_view hash, int64_t n);

}  // namespace patch
