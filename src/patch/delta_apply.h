// Binary patches: a file of a new release made from a file of an older one, applied by the
// launcher instead of downloading the chunks the new file lacks. The format is described in
// doc/formats.md ("Patch objects").
//
// A patch is a four-byte tag and one zstd frame. The frame holds blocks of records. A block is
// its record count (unsigned LEB128), each record's three numbers (seek zigzag-coded, add,
// extra; LEB128), then the add bytes of all its records in order, then their extra bytes. A
// record moves the old position by seek, adds its add bytes byte by byte (modulo 256) to the old
// file's bytes from there on, moving the old position past them, and then has its extra bytes
// copied as they are. The new file is the records' output back to back. Grouping the bytes by
// kind lets each compress with its own kind; a block makes at most kDeltaBlock bytes, which is
// what the applier holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "platform/platform.h"

namespace patch {

// The tag a patch starts with.
inline constexpr std::string_view kDeltaMagic = "RDP\x01";
// The largest zstd window a patch may ask for (2^kDeltaWindowLog bytes): what applying costs in
// memory besides a few fixed buffers. The publisher makes patches with it.
inline constexpr int kDeltaWindowLog = 24;
// What one block makes at most, and its most records.
inline constexpr size_t kDeltaBlock = 1024 * 1024;
inline constexpr size_t kDeltaBlockRecords = 65536;

// Applies a patch that is fed in pieces, as it is read or downloaded, writing the new file from
// offset 0 of out. Reads the old file at positions as the records ask; holds the zstd window, one
// block's output and records, and two buffers of kDeltaBuffer bytes, whatever the files' sizes. Not
// copyable; one thread at a time. old and out must outlive it.
//
// Errors name what is wrong with the patch: "not a patch" (a wrong tag), "patch: <zstd error>"
// (from base::Decompressor), "patch: bad record", "patch reads past the old file's end",
// "patch makes more than N bytes", "patch ends early, after N of M bytes"; and the files' read and
// write errors, unchanged. After an error the object is of no further use, and what it wrote
// to out is not the new file.
class DeltaApplier {
 public:
  static constexpr size_t kDeltaBuffer = 128 * 1024;

  // oldSize is the old file's length; size the new file's, which the patch must make exactly.
  DeltaApplier(const platform::File& old, int64_t oldSize, const platform::File& out, int64_t size);
  ~DeltaApplier();
  DeltaApplier(const DeltaApplier&) = delete;
  DeltaApplier& operator=(const DeltaApplier&) = delete;

  // The next piece of the patch.
  [[nodiscard]] base::Status Feed(std::string_view piece);
  // After the last piece: the patch ended where it should, and its output is written.
  [[nodiscard]] base::Status Finish();

  // Bytes of the new file made so far.
  [[nodiscard]] int64_t Made() const;
  // After Finish: the SHA-256 of the bytes written to out, as they were written. Once.
  [[nodiscard]] base::Sha256Bytes Digest();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Applies the patch file at patchPath to the old file at oldPath, writing the new file of size
// bytes into out from offset 0 (out is neither cut nor flushed). The caller checks the result's
// SHA-256, as for any staged file. Errors as DeltaApplier's, and the files' open and read errors.
[[nodiscard]] base::Status ApplyDelta(std::string_view oldPath, std::string_view patchPath,
                                      const platform::File& out, int64_t size);

// What fetching a patch of patchLength bytes costs, in the bytes of chunks it is worth: its
// length and one request's worth more, so that a patch is taken over chunks only when it saves
// something. Compare with the compressed lengths of the chunks the new file still lacks.
[[nodiscard]] int64_t DeltaCost(int64_t patchLength);

}  // namespace patch
