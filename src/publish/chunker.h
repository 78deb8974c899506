// Content-defined chunking: cuts a file into chunks whose boundaries depend on the bytes around
// them, so an insertion or deletion moves only the boundaries next to it and the rest of the
// file keeps its chunks (and their store objects).
//
// The cutter is a gear-hash chunker with normalised chunking: between the minimum and the
// average size a cut needs more hash bits to be zero than after it, which pulls chunk sizes
// towards the average. The gear table and the masks are fixed: changing them would change every
// boundary and defeat reuse against stores published before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace publish {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

// Chunk size bounds in bytes. min == avg == max gives fixed-size chunks. The default average
// balances what a patch costs to download (about one average chunk per scattered edit) against
// the number of requests and the manifest's size (one entry per chunk); doc/publishing.md has
// the measurements.
struct ChunkSizes {
  int64_t min = 64 * kKiB;
  int64_t avg = 256 * kKiB;
  int64_t max = 1 * kMiB;
};

// Bounds of the bounds: the gear hash needs a window of 64 bytes, and the launcher holds a chunk
// in memory while it checks it.
inline constexpr int64_t kSmallestChunk = 64;
inline constexpr int64_t kLargestChunk = 64 * kMiB;

// A ready cutter for one set of sizes. Plain data, shared read-only by any number of threads.
struct Chunker {
  ChunkSizes sizes;
  uint64_t maskS = 0;  // before the average size: harder to match
  uint64_t maskL = 0;  // after it: easier
};

// Checks the sizes (kSmallestChunk <= min <= avg <= max <= kLargestChunk, avg a power of two)
// and derives the masks.
[[nodiscard]] base::Result<Chunker> MakeChunker(const ChunkSizes& sizes);

// The length of the chunk that starts at data[0]. data must hold at least sizes.max bytes unless
// it holds everything left of the file, in which case the last chunk ends with it. Returns 0 only
// for empty data.
size_t NextCut(const Chunker& c, std::span<const uint8_t> data);

// The lengths of all chunks of a whole buffer, in order; none for an empty buffer.
std::vector<size_t> CutAll(const Chunker& c, std::span<const uint8_t> data);

}  // namespace publish
