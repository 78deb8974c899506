#include "base/compress.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "base/mutex.h"

namespace base {
namespace {

// Compression contexts for reuse: one holds several MiB of tables, worth keeping from chunk to
// chunk. A shared pool rather than one thread_local context per thread: in the Windows build
// (mingw-w64) freeing a thread_local context at thread exit crashed.
class cctxPool {
 public:
  cctxPool() = default;
  cctxPool(const cctxPool&) = delete;
  cctxPool& operator=(const cctxPool&) = delete;
  ~cctxPool() {
    for (ZSTD_CCtx* c : free_) ZSTD_freeCCtx(c);
  }

  ZSTD_CCtx* take() {
    base::MutexLock g(mu_);
    if (free_.empty()) return ZSTD_createCCtx();
    ZSTD_CCtx* c = free_.back();
    free_.pop_back();
    return c;
  }

  void give(ZSTD_CCtx* c) {
    base::MutexLock g(mu_);
    free_.push_back(c);
  }

 private:
  base::Mutex mu_;
  std::vector<ZSTD_CCtx*> free_ GUARDED_BY(mu_);
};

cctxPool& contexts() {
  static cctxPool pool;
  return pool;
}

// A context taken from the pool for one call, given back on every path.
struct cctxLease {
  ZSTD_CCtx* c = contexts().take();
  cctxLease() = default;
  cctxLease(const cctxLease&) = delete;
  cctxLease& operator=(const cctxLease&) = delete;
  ~cctxLease() {
    if (c != nullptr) contexts().give(c);
  }
};

ZSTD_DCtx* dctx(void* p) { return static_cast<ZSTD_DCtx*>(p); }

// The smallest window zstd knows (ZSTD_WINDOWLOG_ABSOLUTEMIN, an experimental name).
constexpr int kMinWindowLog = 10;
// The largest window a decoder here accepts (ZSTD_WINDOWLOG_MAX, which depends on the word size).
constexpr int kMaxWindowLog = sizeof(size_t) == 8 ? 31 : 30;

Status checkLevel(int level) {
  if (level < kMinCompressLevel || level > kMaxCompressLevel) {
    return Fail("compression level {} is not between {} and {}", level, kMinCompressLevel,
                kMaxCompressLevel);
  }
  return {};
}

// One frame of bytes with the parameters already set on c.
Result<std::string> compressFrame(ZSTD_CCtx* c, std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return Fail("zstd: {}", ZSTD_getErrorName(n));
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

}  // namespace

Result<std::string> Compress(std::string_view bytes, int level) {
  if (auto s = checkLevel(level); !s) return std::unexpected(s.error());
  const cctxLease ctx;
  if (ctx.c == nullptr) return Fail("zstd: out of memory");
  ZSTD_CCtx_reset(ctx.c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(ctx.c, ZSTD_c_compressionLevel, level);
  // With the source's size known, the frame's window is no larger than the source.
  return compressFrame(ctx.c, bytes);
}

Result<std::string> Compress(std::string_view bytes, const StreamParams& p) {
  if (auto s = checkLevel(p.level); !s) return std::unexpected(s.error());
  // A context of its own: a stream's tables and workers are not worth keeping for chunks.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return Fail("zstd: out of memory");
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, p.level);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, std::max(kMinWindowLog, p.windowLog));
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_enableLongDistanceMatching, p.longMatching ? 1 : 0);
  // A library built without threads refuses workers; it then compresses on this thread.
  if (p.workers > 0) ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, p.workers);
  return compressFrame(ctx.get(), bytes);
}

Decompressor::Decompressor(int64_t limit, size_t piece)
    : Decompressor(limit, piece, kMaxWindowLog) {}

Decompressor::Decompressor(int64_t limit, size_t piece, int maxWindowLog)
    : ctx_(ZSTD_createDCtx()),
      limit_(std::max<int64_t>(limit, 0)),
      piece_(std::max<size_t>(piece, 1)) {
  if (ctx_ == nullptr) return;
  // A frame that asks for a larger window than its whole output needs is refused rather than
  // given the memory: frames of limit bytes never need more.
  const int windowLog = std::max(
      kMinWindowLog,
      static_cast<int>(std::bit_width(static_cast<uint64_t>(std::max<int64_t>(limit_, 1) - 1))));
  ZSTD_DCtx_setParameter(
      dctx(ctx_), ZSTD_d_windowLogMax,
      std::min({windowLog, std::max(kMinWindowLog, maxWindowLog), kMaxWindowLog}));
}

Decompressor::~Decompressor() { ZSTD_freeDCtx(dctx(ctx_)); }

Status Decompressor::Feed(std::string_view in, const Sink& sink) {
  if (ctx_ == nullptr) return Fail("zstd: out of memory");
  if (ended_) {
    if (in.empty()) return {};
    return Fail("data after the end of the frame");
  }
  if (!out_) {
    // No larger than the whole output needs (one byte more shows an overflow), so that a small
    // chunk does not cost a large buffer.
    piece_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece_), limit_ + 1));
    out_ = std::make_unique_for_overwrite<char[]>(piece_);
  }
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{out_.get(), piece_, 0};
    const size_t ret = ZSTD_decompressStream(dctx(ctx_), &output, &input);
    if (ZSTD_isError(ret)) return Fail("not valid zstd data ({})", ZSTD_getErrorName(ret));
    if (output.pos > 0) {
      // Checked before the sink sees anything past the limit: output is capped at limit bytes
      // however far the frame would expand.
      if (static_cast<int64_t>(output.pos) > limit_ - produced_) {
        return Fail("expands past {} bytes", limit_);
      }
      produced_ += static_cast<int64_t>(output.pos);
      if (Status s = sink(std::string_view(out_.get(), output.pos)); !s) return s;
    }
    if (ret == 0) {
      ended_ = true;
      // zstd would start a second frame on the bytes left; a chunk object is one frame.
      if (input.pos < input.size) return Fail("data after the end of the frame");
      return {};
    }
    // Input used up and the output buffer not full: zstd holds nothing more to flush now.
    if (input.pos == input.size && output.pos < output.size) return {};
  }
}

Status Decompressor::Finish() const {
  if (!ended_) return Fail("ends early, after {} bytes", produced_);
  return {};
}

}  // namespace base
