// Cutting files into chunks, hashing them and storing the chunk objects, on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "patch/manifest.h"
#include "publish/chunker.h"
#include "publish/walk.h"

namespace publish {

struct ScanOptions {
  std::string store;  // the store folder; chunk objects missing there are written
  Chunker chunker;
  int threads = 2;  // at least 1
  // Bytes read from a file at a time; 0 picks four times the largest chunk, at least 4 MiB.
  // Anything above the largest chunk works; tests use small values to cross many boundaries.
  int64_t segmentBytes = 0;
  // Called once per file when all of it is hashed and stored, with the file's entry and the
  // number of chunk objects it added to the store. Calls are serialised but come in no fixed
  // order.
  std::function<void(const patch::File& file, int64_t newChunks)> fileDone;
  bool write = true;  // false: nothing is written or touched, missing objects are only counted
  // Called with each chunk's length once it is hashed, from worker threads at once: it must be
  // thread-safe and quick.
  std::function<void(int64_t bytes)> chunkHashed;
  // zstd level of the compressed objects (base::Compress), 0 for none. A chunk gets one when it
  // saves at least a tenth (WorthCompressing) and the store lacks one; its length goes into the
  // chunk's "z" (also for a compressed object found in the store).
  int compressLevel = 0;
  // Also stores the raw object of a chunk that has a compressed one. Launchers read the compressed
  // copy, so only a store that must serve launchers predating compressed objects needs this.
  // Raw objects already stored stay either way.
  bool keepRaw = false;
};

struct ScanStats {
  int64_t files = 0;
  int64_t bytes = 0;         // of all files
  int64_t chunks = 0;        // chunk references in all files
  int64_t newChunks = 0;     // objects written to the store (or missing there, when not writing)
  int64_t newBytes = 0;      // their bytes
  int64_t reusedChunks = 0;  // references to objects already stored, or stored earlier in this run
  int64_t compressedChunks = 0;  // compressed objects written (or missing, when not writing)
  int64_t compressedBytes = 0;   // their bytes
};

struct ScanResult {
  std::vector<patch::File> files;  // in the order of the sources
  ScanStats stats;
};

// Reads, chunks and hashes every source and stores the chunk objects that the store lacks. The
// result is the same, byte for byte, whatever the thread count. A file whose size or
// modification time after reading is not what it was before, or that gave another number of
// bytes than its size, is an error naming it. The first error stops the work and is returned;
// objects already stored stay (they are named by their content, so an unused one does no harm).
[[nodiscard]] base::Result<ScanResult> Scan(const std::vector<SourceFile>& sources,
                                            const ScanOptions& options);

}  // namespace publish
