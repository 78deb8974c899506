// A chunk object's bytes as they arrive: held in memory or streamed into its part file, which
// keeps them across calls and runs, and the receive buffers kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/platform.h"

namespace patch {

// The most bytes of chunk data held in memory at once by one download or local copy, whatever
// size the manifest gives the chunk.
inline constexpr int64_t kChunkPiece = 1 << 20;

// The largest chunk that a download holds in memory whole, checked as it arrives, so that it
// passes through a part file only when it must outlive the call. A build task works on one chunk
// at a time and needs a buffer of kChunkPiece bytes for a streamed one anyway, so holding a chunk
// up to that size costs it no more memory; it is also the publisher's default largest chunk. A
// larger chunk streams through its part file.
inline constexpr int64_t kChunkInMemory = kChunkPiece;

// Receives a chunk's bytes: piece starts at byte at of the chunk.
using chunkSink = std::function<base::Status(std::string_view piece, int64_t at)>;

// Reads the file at path from its start, at most limit bytes, and hands them to use in pieces of
// at most kChunkPiece bytes. Gives the number of bytes read, or the first error of the read or of
// use.
[[nodiscard]] base::Result<int64_t> readPieces(std::string_view path, int64_t limit,
                                               const chunkSink& use);

// Receive buffers kept between chunk calls, so that a chunk lands in memory that is mapped
// already instead of in fresh pages, each of which would fault on its first byte. It holds at most
// as many buffers as leases were out at once, each as large as the largest chunk held in it (at
// most kChunkInMemory + 1 bytes). Any thread.
class bufferPool {
 public:
  // An empty buffer for one call, given back to the pool when the lease ends.
  class lease {
   public:
    explicit lease(bufferPool& pool) : pool_(pool), buf_(pool.take()) {}
    ~lease() { pool_.give(std::move(buf_)); }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    std::string& operator*() { return buf_; }

   private:
    bufferPool& pool_;
    std::string buf_;
  };

 private:
  std::string take() EXCLUDES(mu_);
  void give(std::string buf) EXCLUDES(mu_);

  base::Mutex mu_;  // innermost
  std::vector<std::string> spare_ GUARDED_BY(mu_);
};

// The bytes of one object received so far, from its start, kept across the attempts of one call.
// An object of at most kChunkInMemory bytes is held in memory (in mem, which the caller owns), and
// its part file is written only when the bytes must outlive the call (keep); a larger one streams
// into its part file. With hashing, the bytes' running SHA-256 is kept too, so that the check
// reads nothing back. Without mayExist the part file is known not to exist when the call starts,
// so it is not looked for. One thread at a time.
class objectBytes {
 public:
  objectBytes(std::string_view part, int64_t size, bool hashing, bool mayExist, std::string& mem);
  objectBytes(const objectBytes&) = delete;
  objectBytes& operator=(const objectBytes&) = delete;

  // Takes up what an earlier call or run left in the part file, once: in memory its bytes, when
  // streaming its length, and either way their hash. A part longer than the object is deleted.
  // An error is this machine's, or live's.
  [[nodiscard]] base::Status load();

  // A streamed object only: from now on every byte that joins the bytes so far, up to the
  // object's size, also goes to live, in order and with its offset: the part file's as load
  // takes it up, each piece's as add takes it. Whenever the bytes start over (a whole response,
  // forget, a load that reads the part file again) the offsets start at 0 again. An error of live
  // ends that load or add with it. live must outlive the object's use.
  void feedAsItArrives(const chunkSink& live) { live_ = &live; }

  int64_t size() const { return size_; }
  int64_t have() const { return inMemory_ ? static_cast<int64_t>(mem_.size()) : have_; }

  // A response starts: a 206 appends at have(), a 200 brings the whole object from its start.
  // An error is this machine's.
  [[nodiscard]] base::Status begin(bool whole);

  // Adds a piece of the body; http::kErrStopBody once more bytes have come than the object has,
  // which is enough to tell that it is damaged. Any other error is this machine's, or live's.
  [[nodiscard]] base::Status add(std::string_view piece);

  // The response ended.
  [[nodiscard]] base::Status end();

  // The SHA-256 of the bytes so far, in hex; with hashing only, once.
  std::string digest() { return sum_.FinishHex(); }

  // Hands the bytes so far, at most limit of them, to use: at once from memory, else read from
  // the part file in pieces of at most kChunkPiece bytes. Gives how many it handed over.
  [[nodiscard]] base::Result<int64_t> read(int64_t limit, const chunkSink& use) const;

  // The bytes cannot be the object: they are forgotten, together with the part file.
  void forget();

  // Writes what only memory holds into the part file, so that a later call resumes from it. A
  // failure only costs that resumption.
  void keep();

  bool inMemory() const { return inMemory_; }
  // Whether a part file may be left for the object.
  bool partExists() const { return partExists_; }
  // The bytes held in memory.
  std::string_view held() const { return mem_; }

 private:
  void restart() {
    if (hashing_) (void)sum_.Finish();
  }
  [[nodiscard]] base::Result<platform::File> openPart(platform::OpenMode mode) const;
  void dropPart() {
    if (partExists_) (void)platform::Remove(part_);
    partExists_ = false;
  }

  std::string part_;
  int64_t size_;
  bool inMemory_;
  bool hashing_;
  bool loaded_ = false;
  bool partExists_;      // the part file may exist
  base::Sha256 sum_;     // with hashing: of the bytes so far
  std::string& mem_;     // in memory: the bytes so far
  int64_t saved_ = 0;    // in memory: how many of them the part file holds
  bool stale_ = false;   // in memory: the part file holds bytes that are no prefix of mem_
  int64_t have_ = 0;     // streamed: the part file's length
  platform::File file_;  // streamed: the part file, open while a response is written into it
  const chunkSink* live_ = nullptr;  // streamed: gets the bytes as they come (feedAsItArrives)
};

}  // namespace patch
