// Reading a store on disk for the publisher: which versions and channels it holds, and what a
// patch from one version to another costs a player.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/manifest.h"

namespace publish {

// One published version (manifests/V.json).
struct VersionInfo {
  std::string version;
  int64_t files = 0;
  int64_t bytes = 0;       // of all its files
  std::string created;     // the manifest's "created", or its file's time when it has none
  bool signedNow = false;  // manifests/V.json.sig lies beside it
  std::vector<std::string> channels;  // the channels that point at it, by name
  std::string problem;                // why the manifest could not be read, or empty
};

// One channel (channels/NAME.json).
struct ChannelInfo {
  std::string name;
  std::string version;     // the version its pointer names
  int64_t sequence = 0;    // the pointer's sequence number (0 in pointers that have none)
  bool signedNow = false;  // channels/NAME.json.sig lies beside it
  std::string problem;     // why the pointer could not be read, or empty
};

struct StoreListing {
  // Oldest first: by creation time; versions created in the same second by the highest sequence
  // of a channel pointing at them (none counts lowest: a version no channel points to any more
  // was followed by one), then by version, runs of digits compared as numbers ("9" before
  // "10"). So the last N are always the newest N, whatever the clock's resolution.
  std::vector<VersionInfo> versions;
  std::vector<ChannelInfo> channels;  // by name
};

// Lists a store's versions and channels. A manifest or pointer that cannot be read is listed
// with its problem; only a store whose folders cannot be read is an error.
[[nodiscard]] base::Result<StoreListing> ListStore(std::string_view store);

// The published manifest of version, read and validated.
[[nodiscard]] base::Result<patch::Manifest> ReadRelease(std::string_view store,
                                                        std::string_view version);

// What updating an install from one release to another changes and downloads.
struct PatchCost {
  std::vector<std::string> added, removed, changed;  // paths, in the order of their release
  int64_t unchanged = 0;                             // files
  int64_t newChunks = 0;      // distinct chunks of the new release that the old one lacks
  int64_t downloadBytes = 0;  // their raw bytes: what a player on the old release downloads
  // The same download where a launcher takes the compressed objects the new release offers
  // (Chunk::Compressed) and the raw ones elsewhere; none when it offers none for these chunks.
  std::optional<int64_t> compressedDownloadBytes;
  // What a player on the old release really downloads: the patches its launcher takes and the
  // objects of the new chunks of the other files, compressed where the store offers it.
  int64_t patches = 0;      // patches taken
  int64_t patchBytes = 0;   // their bytes
  int64_t playerBytes = 0;  // patches and chunk objects
  // What a fresh install downloads: per file its patch from nothing where that costs less than
  // its chunks, else its chunks' objects (each distinct chunk once).
  int64_t installBytes = 0;
};

// Compares two releases file by file (a file is changed when its size, digest or self mark
// differ). A player's launcher copies every chunk the old release holds from the installed files
// and downloads the rest, so that is what downloadBytes counts. For playerBytes it takes a
// file's patch as the launcher does (patch/plan.h): the smallest whose old file is in the old
// release or that needs none, when it costs less than the file's compressed chunks that the old
// release lacks; the file's chunks then need no download.
PatchCost DiffReleases(const patch::Manifest& from, const patch::Manifest& to);

}  // namespace publish
