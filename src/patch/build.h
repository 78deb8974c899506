// The staged build: assembling every changed file in the staging folder, chunk by chunk, from
// local copies and downloads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "patch/manifest.h"
#include "patch/plan.h"
#include "platform/platform.h"

namespace patch {

struct updater;

// The SHA-256 of one staged file, computed while it is built: the chunks go into it in order,
// each as soon as it and every chunk before it are in the staged file, from memory when it is
// the chunk just written and held whole, else read back from the staged file (chunks written by
// an earlier run are always read back). One job at a time holds the turn to add chunks; the one
// that adds the last closes the file, so the files open at once are those with chunks in work,
// however many files the release has.
class fileDigest {
 public:
  fileDigest() = default;
  fileDigest(const fileDigest&) = delete;
  fileDigest& operator=(const fileDigest&) = delete;

  // The right to add chunks: at most one exists per file at a time, and only its holder touches
  // the running hash. Used by one thread.
  class turn {
   public:
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    turn(turn&& other) noexcept
        : d_(std::exchange(other.d_, nullptr)),
          held_(other.held_),
          adding_(other.adding_),
          complete_(other.complete_) {}
    ~turn();

    // The next chunk to add: the first not yet added, when it is written. None gives the turn
    // back; after that only settle may be called, and only when complete.
    [[nodiscard]] std::optional<size_t> next();
    base::Sha256& sum() { return d_->sum_; }
    // Whether a chunk could not be read back: the digest is left to verification.
    bool unreadable() const { return d_->unreadable_; }
    void setUnreadable() { d_->unreadable_ = true; }
    // Whether every chunk is added, so that no other job touches the digest any more.
    [[nodiscard]] bool complete() const { return complete_; }
    // Records whether the file's bytes have its SHA-256 (none: unknown).
    void settle(std::optional<bool> ok) { d_->ok_ = ok; }

   private:
    friend class fileDigest;
    explicit turn(fileDigest* d) : d_(d) {}

    fileDigest* d_;        // null once moved from
    bool held_ = true;     // false once next gave the turn back
    bool adding_ = false;  // next gave a chunk that is not counted as added yet
    bool complete_ = false;
  };

  // Before any job: the file has n chunks, none written.
  void start(size_t n) EXCLUDES(mu_);
  // Records chunk i as written. Gives the turn unless another job holds it (that job finds
  // chunk i too).
  [[nodiscard]] std::optional<turn> written(size_t i) EXCLUDES(mu_);
  // Once every chunk is added: whether the file's bytes have its SHA-256. None while the digest
  // is incomplete or unknown. After the workers have ended.
  [[nodiscard]] std::optional<bool> ok() const { return ok_; }

 private:
  base::Mutex mu_;                             // taken with no other lock held
  std::vector<char> written_ GUARDED_BY(mu_);  // per chunk: its bytes are in the staged file
  size_t summed_ GUARDED_BY(mu_) = 0;          // chunks [0, summed_) are in sum_
  bool taken_ GUARDED_BY(mu_) = false;         // a turn is out
  // The holder of the turn's, and once complete the last holder's.
  base::Sha256 sum_;
  bool unreadable_ = false;
  std::optional<bool> ok_;
};

// The staged file of one changed file, opened once for all its jobs; a failed open is remembered
// and never tried again. Once open, workers write through the file with positioned writes to
// disjoint ranges without the lock. Lock order: this lock before the progress set's (the open
// forgets the file's progress), never after.
class stagedFile {
 public:
  // The open file at path; opener makes it the first time.
  [[nodiscard]] Result<const platform::File*> open(
      std::string_view path, const std::function<Result<platform::File>()>& opener) EXCLUDES(mu_);
  // Closes the file, if open, after flushing it where the build cannot flush the whole file
  // system at its end instead. whole: every range of it is written, so a file opened sparse is
  // made an ordinary one first. A later open fails with "<path> was already closed".
  [[nodiscard]] Status close(bool whole) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::optional<platform::File> fh_ GUARDED_BY(mu_);
  std::optional<Error> openErr_ GUARDED_BY(mu_);
  bool didOpen_ GUARDED_BY(mu_) = false;
};

// The build state of one changed file. f, offs, stagedAt and perm are set before the workers
// start and only read by them.
struct fileState {
  const File* f = nullptr;
  std::vector<int64_t> offs;  // offset of each chunk
  std::string stagedAt;
  unsigned perm = 0644;  // for a staged file created now
  const patchSource* patch = nullptr;  // the patch to try first, if any
  // Its chunks are written out of order: the staged file is opened sparse (platform::SetSparse).
  bool sparse = false;
  stagedFile file;
  fileDigest digest;
  // Set by the file's patch job: whether the patch made the file, and if not why.
  bool patched = false;
  std::optional<Error> patchFailed;

  // Closes the staged file, if open (stagedFile::close); whole once every chunk is written.
  [[nodiscard]] Status finish(bool whole) { return file.close(whole && sparse); }
};

// The threads of a build that flush and close the staged files the workers finished, each
// holding one file at most (a closer mostly waits for the disk or a virus scanner).
inline constexpr size_t kClosers = 4;

// Builds every file of changed in the staging folder stage of version. A file with an entry in
// patches is first made from it, unless an earlier pass of the run tried that patch or an earlier
// run staged some of its chunks: the patch is downloaded, applied to the installed file into the
// staged one and the result checked against the file's SHA-256; any failure but a cancellation
// deletes the patch's part file, is logged, and leaves the file to its chunks. Chunks come from
// the progress log (already done), a local copy named by sources, a staged file of this build
// that already holds the chunk, or the chunk store: a chunk is downloaded at most once per build,
// and every local copy is checked against the chunk's hash. launch is the new manifest's launch
// path: its staged file is made executable like the self file, and like every file marked "x".
// Leaves in u.built the digest outcome of every file whose SHA-256 the build computed
// (verifyAll).
[[nodiscard]] Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                              std::string_view launch, std::string_view stage,
                              const std::unordered_map<Hash, source>& sources,
                              const std::vector<File>& changed,
                              const std::unordered_map<std::string, patchSource>& patches = {});

// Copies the n bytes at off in the file at path into dest at at, through buf. True when they hash
// to hash; false when the source cannot be read in full or holds other bytes; an error when
// writing to dest fails. A chunk of at most kChunkInMemory bytes is read whole and checked before
// anything is written, and buf holds it after a true result. A larger one is copied in pieces of
// kChunkPiece bytes, hashed on the way (what was written before a mismatch must be written
// again).
[[nodiscard]] Result<bool> copyLocal(std::string_view path, int64_t off, const Hash& hash,
                                     int64_t n, const platform::File& dest, int64_t at,
                                     std::vector<char>& buf);

}  // namespace patch
