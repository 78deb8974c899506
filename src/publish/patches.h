// The patches a release offers (patch::Patch): for each of its files that an older release has
// under the same path with other content, a binary patch from that file (publish/delta.h),
// stored as an object under its own hash (patch::ObjectKey) and listed in the file's entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/manifest.h"
#include "publish/walk.h"

namespace publish {

// How many of a channel's last releases patches are made from unless told.
inline constexpr int kDefaultPatchBases = 2;
// How many versions a channel's history keeps (channels/NAME.history).
inline constexpr int kHistoryLength = 16;

// The history file of a channel: the versions it pointed to before its current one, oldest first.
std::string HistoryKey(std::string_view channel);

// Records that channel moves away from version previous (appended to its history, which keeps
// the last kHistoryLength versions). Written before the pointer moves.
[[nodiscard]] base::Status RecordHistory(std::string_view store, std::string_view channel,
                                         std::string_view previous);

// The versions to make patches from for a new release of channel: the one the channel points to
// now, then those it pointed to before, newest first, each once and never the new version
// itself, at most count of them. Versions no longer published are passed over. A channel
// without a readable pointer gives none.
[[nodiscard]] base::Result<std::vector<std::string>> PatchBases(std::string_view store,
                                                                std::string_view channel,
                                                                std::string_view newVersion,
                                                                int count = kDefaultPatchBases);

struct PatchOptions {
  int threads = 2;    // files patched at once; a large file's patch uses all of them
  int level = 19;     // zstd level of the patches
  bool write = true;  // false: patches are made and counted, but nothing is stored
};

struct PatchStats {
  int64_t made = 0;     // patches made
  int64_t offered = 0;  // of them, listed in the manifest (smaller than the chunks they replace)
  int64_t bytes = 0;    // the offered patches' bytes
  int64_t written = 0;  // objects written (the others were in the store already)
  double seconds = 0;   // wall time of it all
};

// Makes the patches from the files of bases (their manifests, newest first) to the files of m,
// whose bytes are read from sources (in the order of m.Files), and lists each worth offering in
// m: smaller, with a request counted (patch::DeltaCost), than the compressed chunks of the new
// file that the old file lacks. The old files are rebuilt from the store's objects. Errors: a
// source that no longer has the bytes m names, an object missing or damaged, a store that
// cannot be written.
[[nodiscard]] base::Result<PatchStats> AddPatches(std::string_view store,
                                                  const std::vector<patch::Manifest>& bases,
                                                  const std::vector<SourceFile>& sources,
                                                  patch::Manifest& m, const PatchOptions& o);

// The bytes of a file of a published release, from the store's chunk objects (raw, or else the
// compressed one), each checked against its hash, and the whole against the file's digest.
[[nodiscard]] base::Result<std::string> ReadStoredFile(std::string_view store,
                                                       const patch::File& f);

}  // namespace publish
