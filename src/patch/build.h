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
#include "base/crypto.h"
#include "base/error.h"
#include "patch/manifest.h"
#include "patch/plan.h"
#include "platform/platform.h"

namespace patch {

struct updater;

// The build state of one changed file. mu guards fh, openErr and didOpen; once open has
// succeeded, workers write through fh with positioned writes to disjoint ranges without the lock.
// Lock order: mu before the progress log's lock; sumMu is taken with no other lock held.
//
// The file's SHA-256 is computed while it is built: sum takes the chunks in order, each as soon
// as it and every chunk before it are in the staged file, from memory when it is the chunk just
// written and held whole, else read back from the staged file (chunks written by an earlier run
// are always read back). The job that adds the last chunk to sum closes the file, so the files
// open at once are those with chunks in work, however many files the release has.
struct fileState {
  const File* f = nullptr;
  std::mutex mu;
  std::optional<platform::File> fh;
  std::vector<int64_t> offs;  // offset of each chunk
  std::optional<Error> openErr;
  bool didOpen = false;
  std::string stagedAt;
  unsigned perm = 0644;  // for a staged file created now

  std::mutex sumMu;           // guards written, summed and summing
  std::vector<char> written;  // per chunk: its bytes are in the staged file
  size_t summed = 0;          // chunks [0, summed) are in sum
  bool summing = false;       // a job is adding chunks to sum; only that job touches sum
  base::Sha256 sum;
  bool unreadable = false;  // a read back failed: the digest is left to verification
  // Once every chunk is in sum: whether the file's bytes have its SHA-256. None while the digest
  // is incomplete or unknown.
  std::optional<bool> digestOK;

  // Closes the staged file, if open, after flushing it where the build cannot flush the whole
  // file system at its end instead.
  [[nodiscard]] Status finish();
};

// Builds every file of changed in the staging folder stage of version. Chunks come from the
// progress log (already done), a local copy named by sources, a staged file of this build that
// already holds the chunk, or the chunk store: a chunk is downloaded at most once per build, and
// every local copy is checked against the chunk's hash. launch is the new manifest's launch
// path: its staged file is made executable like the self file. Leaves in u.built the digest
// outcome of every file whose SHA-256 the build computed (verifyAll).
[[nodiscard]] Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                              std::string_view launch, std::string_view stage,
                              const std::unordered_map<Digest, source>& sources,
                              const std::vector<File>& changed);

// Copies the n bytes at off in the file at path into dest at at, through buf. True when they hash
// to hash; false when the source cannot be read in full or holds other bytes; an error when
// writing to dest fails. A chunk of at most kChunkInMemory bytes is read whole and checked before
// anything is written, and buf holds it after a true result. A larger one is copied in pieces of
// kChunkPiece bytes, hashed on the way (what was written before a mismatch must be written
// again).
[[nodiscard]] Result<bool> copyLocal(std::string_view path, int64_t off, const Digest& hash,
                                     int64_t n, const platform::File& dest, int64_t at,
                                     std::vector<char>& buf);

}  // namespace patch
