// zstd frames: compressing a chunk whole, and decompressing one as it streams in, within limits
// on both its input and its output. Only compress.cc knows libzstd.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The level the publisher compresses at unless told otherwise: the highest, as a release is
// compressed once and downloaded by every player (decompression hardly depends on the level).
inline constexpr int kDefaultCompressLevel = 19;

// A level at which data that does not compress passes quickly: a chunk is compressed at a slower
// level only once this one finds it worth compressing.
inline constexpr int kProbeCompressLevel = 3;

// The levels Compress accepts: zstd's fast negative levels are left out.
inline constexpr int kMinCompressLevel = 1;
inline constexpr int kMaxCompressLevel = 19;

// One zstd frame holding bytes, with their length in its header and no checksum of its own (the
// caller hashes the bytes it gets back). Each thread keeps one compression context for all its
// calls. Thread-safe.
[[nodiscard]] Result<std::string> Compress(std::string_view bytes, int level);

// How a large stream is compressed: the window caps what a decoder must hold (2^windowLog bytes),
// long-distance matching finds repeats across all of it, and workers threads share the work (0:
// the calling thread only).
struct StreamParams {
  int level = kMaxCompressLevel;
  int windowLog = 24;
  bool longMatching = true;
  int workers = 0;
};

// One zstd frame holding bytes, compressed with p: its content size in the header, no checksum.
// Thread-safe.
[[nodiscard]] Result<std::string> Compress(std::string_view bytes, const StreamParams& p);

// Decompresses one zstd frame that is fed in pieces into at most limit bytes, handing the output
// on in pieces of at most piece bytes. Memory stays bounded whatever the frame's header claims:
// the window the decoder keeps is at most what a frame of limit bytes needs, plus one piece.
// Owns its zstd context; not copyable; one thread at a time.
class Decompressor {
 public:
  using Sink = std::function<Status(std::string_view piece)>;

  explicit Decompressor(int64_t limit, size_t piece = 128 * 1024);
  // The same with the window capped at 2^maxWindowLog bytes however large limit is, for a long
  // stream whose frame was made with that window (StreamParams::windowLog).
  Decompressor(int64_t limit, size_t piece, int maxWindowLog);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Decompresses the next piece of the frame into sink. Errors: the data is not a zstd frame or
  // is damaged ("not valid zstd data (<zstd's reason>)"), it would expand past limit
  // ("expands past <limit> bytes"), or bytes follow the frame's end ("data after the end of the
  // frame"); and sink's own errors, unchanged. After an error the object is of no further use.
  [[nodiscard]] Status Feed(std::string_view in, const Sink& sink);

  // After the last piece: an error ("ends early, after <produced> bytes") unless the frame ended.
  [[nodiscard]] Status Finish() const;

  // Bytes handed to the sink so far.
  int64_t Produced() const { return produced_; }

 private:
  void* ctx_;  // ZSTD_DCtx
  int64_t limit_;
  int64_t produced_ = 0;
  bool ended_ = false;
  size_t piece_;
  std::unique_ptr<char[]> out_;  // piece_ bytes once the first piece arrives
};

}  // namespace base
