#include "patch/delta_apply.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"

namespace patch {

using base::Fail;
using base::Status;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// What the record stream can hold at most for a new file of size bytes: every record makes at
// least one byte and its numbers (with its block's count) take at most 40, so a frame that
// decompresses to more is no patch of this file (and cannot keep the applier busy without
// output).
int64_t streamLimit(int64_t size) {
  constexpr int64_t kPerByte = 41;
  return size > (kMax - 64) / kPerByte ? kMax : size * kPerByte + 64;
}

}  // namespace

struct DeltaApplier::state {
  // One record of the block being read: where its add bytes come from, and how many of each.
  struct rec {
    int64_t oldStart;
    uint32_t add;
    uint32_t extra;
  };
  enum class phase { kCount, kNumbers, kAdd, kExtra };

  const platform::File& old;
  int64_t oldSize;
  const platform::File& out;
  int64_t size;
  base::Decompressor z;

  std::string magic;  // the tag's bytes received so far
  phase at = phase::kCount;
  // The number being read.
  uint64_t value = 0;
  int shift = 0;
  // The block being read: its records, how many numbers of them are in, its output so far.
  uint64_t count = 0;
  std::vector<rec> recs;
  int numbers = 0;  // of the record being read
  int64_t seek = 0, add = 0;
  int64_t oldPos = 0;
  int64_t blockSize = 0;  // bytes the block's records make
  size_t cur = 0;         // the record whose bytes come next
  int64_t curDone = 0;    // of its add or extra bytes
  int64_t curOut = 0;     // where in the block its bytes go
  std::string block;      // the block's output, kDeltaBlock bytes
  int64_t made = 0;       // bytes of the new file written
  base::Sha256 sum;       // of them
  std::unique_ptr<char[]> oldBuf = std::make_unique_for_overwrite<char[]>(kDeltaBuffer);
  bool failed = false;

  state(const platform::File& o, int64_t os, const platform::File& w, int64_t n)
      : old(o), oldSize(os), out(w), size(n), z(streamLimit(n), kDeltaBuffer, kDeltaWindowLog) {}

  // A number's next byte; true when the number is whole (in value).
  base::Result<bool> numberByte(unsigned char b) {
    // Ten groups of seven bits hold any 64-bit number; the tenth may hold only one bit.
    if (shift == 63 && (b & 0x7E) != 0) return Fail("patch: bad record");
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      shift = 0;
      return true;
    }
    if (shift > 63) return Fail("patch: bad record");
    return false;
  }

  // A record's numbers are in: move to its old position and check it against the block and the
  // files before any byte is made.
  Status addRecord(int64_t extra) {
    int64_t start;
    if (__builtin_add_overflow(oldPos, seek, &start) || start < 0 || start > oldSize ||
        (add == 0 && extra == 0) || add > static_cast<int64_t>(kDeltaBlock) - blockSize ||
        extra > static_cast<int64_t>(kDeltaBlock) - blockSize - add) {
      return Fail("patch: bad record");
    }
    if (add > size - made - blockSize || extra > size - made - blockSize - add) {
      return Fail("patch makes more than {} bytes", size);
    }
    if (add > oldSize - start) return Fail("patch reads past the old file's end");
    recs.push_back({start, static_cast<uint32_t>(add), static_cast<uint32_t>(extra)});
    oldPos = start + add;
    blockSize += add + extra;
    return {};
  }

  // The bytes of the block's records start with the first record's add bytes.
  void startBytes(phase p) {
    at = p;
    cur = 0;
    curDone = 0;
    curOut = 0;
  }

  // Moves cur past records that have no bytes of this phase left.
  void skipDone() {
    while (cur < recs.size()) {
      const rec& r = recs[cur];
      const int64_t n = at == phase::kAdd ? r.add : r.extra;
      if (curDone < n) return;
      curOut += r.add + r.extra;
      ++cur;
      curDone = 0;
    }
  }

  // Moves on to the bytes read next: the rest of the add bytes, then the extra bytes, then (with
  // the block whole) the next block.
  Status advance() {
    skipDone();
    if (cur < recs.size()) return {};
    if (at == phase::kAdd) {
      startBytes(phase::kExtra);
      skipDone();
      if (cur < recs.size()) return {};
    }
    return endBlock();
  }

  Status endBlock() {
    const std::string_view bytes(block.data(), blockSize);
    if (Status st = out.WriteAt(bytes, made); !st) return st;
    sum.Update(bytes);
    made += blockSize;
    recs.clear();
    blockSize = 0;
    at = phase::kCount;
    return {};
  }

  // Add bytes for the current record: each added to the old file's byte at its place.
  Status addBytes(std::string_view& in) {
    const rec& r = recs[cur];
    const auto n = static_cast<size_t>(
        std::min<int64_t>({r.add - curDone, std::ssize(in), static_cast<int64_t>(kDeltaBuffer)}));
    auto got = old.ReadAt(std::span<char>(oldBuf.get(), n), r.oldStart + curDone);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != n) return Fail("patch reads past the old file's end");
    char* to = block.data() + curOut + curDone;
    for (size_t i = 0; i < n; ++i) {
      to[i] = static_cast<char>(static_cast<unsigned char>(oldBuf[i]) +
                                static_cast<unsigned char>(in[i]));
    }
    curDone += static_cast<int64_t>(n);
    in.remove_prefix(n);
    return {};
  }

  void extraBytes(std::string_view& in) {
    const rec& r = recs[cur];
    const auto n = static_cast<size_t>(std::min<int64_t>(r.extra - curDone, std::ssize(in)));
    std::memcpy(block.data() + curOut + r.add + curDone, in.data(), n);
    curDone += static_cast<int64_t>(n);
    in.remove_prefix(n);
  }

  // One piece of the decompressed record stream.
  Status records(std::string_view in) {
    while (!in.empty()) {
      switch (at) {
        case phase::kCount: {
          auto whole = numberByte(static_cast<unsigned char>(in.front()));
          in.remove_prefix(1);
          if (!whole) return std::unexpected(std::move(whole.error()));
          if (!*whole) break;
          count = std::exchange(value, 0);
          if (count == 0 || count > kDeltaBlockRecords) return Fail("patch: bad record");
          if (block.empty()) block.resize(kDeltaBlock);
          at = phase::kNumbers;
          numbers = 0;
          break;
        }
        case phase::kNumbers: {
          auto whole = numberByte(static_cast<unsigned char>(in.front()));
          in.remove_prefix(1);
          if (!whole) return std::unexpected(std::move(whole.error()));
          if (!*whole) break;
          const uint64_t v = std::exchange(value, 0);
          if (numbers == 0) {
            seek = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
          } else if (v > kDeltaBlock) {
            return Fail("patch: bad record");
          } else if (numbers == 1) {
            add = static_cast<int64_t>(v);
          } else if (Status st = addRecord(static_cast<int64_t>(v)); !st) {
            return st;
          }
          if (++numbers < 3) break;
          numbers = 0;
          if (recs.size() == count) {
            startBytes(phase::kAdd);
            if (Status st = advance(); !st) return st;
          }
          break;
        }
        case phase::kAdd:
        case phase::kExtra: {
          if (at == phase::kAdd) {
            if (Status st = addBytes(in); !st) return st;
          } else {
            extraBytes(in);
          }
          if (Status st = advance(); !st) return st;
          break;
        }
      }
    }
    return {};
  }
};

DeltaApplier::DeltaApplier(const platform::File& old, int64_t oldSize, const platform::File& out,
                           int64_t size)
    : s_(std::make_unique<state>(old, oldSize, out, size)) {}

DeltaApplier::~DeltaApplier() = default;

int64_t DeltaApplier::Made() const { return s_->made; }

base::Sha256Bytes DeltaApplier::Digest() { return s_->sum.Finish(); }

Status DeltaApplier::Feed(std::string_view piece) {
  state& s = *s_;
  if (s.failed) return Fail("patch: applying failed before");
  if (s.magic.size() < kDeltaMagic.size()) {
    const size_t n = std::min(piece.size(), kDeltaMagic.size() - s.magic.size());
    s.magic.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (!kDeltaMagic.starts_with(s.magic)) {
      s.failed = true;
      return Fail("not a patch");
    }
    if (piece.empty()) return {};
  }
  bool ours = false;
  Status st = s.z.Feed(piece, [&](std::string_view out) {
    Status r = s.records(out);
    ours = !r;
    return r;
  });
  if (!st) {
    s.failed = true;
    // The decompressor's own errors are about the frame; the records' pass unchanged.
    if (ours) return st;
    return Fail("patch: {}", base::W(st.error()));
  }
  return {};
}

Status DeltaApplier::Finish() {
  state& s = *s_;
  if (s.failed) return Fail("patch: applying failed before");
  s.failed = true;
  if (s.magic.size() < kDeltaMagic.size()) return Fail("not a patch");
  if (Status st = s.z.Finish();
      !st || s.at != state::phase::kCount || s.shift != 0 || s.made != s.size) {
    return Fail("patch ends early, after {} of {} bytes", s.made, s.size);
  }
  s.failed = false;
  return {};
}

Status ApplyDelta(std::string_view oldPath, std::string_view patchPath, const platform::File& out,
                  int64_t size) {
  auto old = platform::Open(oldPath, platform::OpenMode::kRead);
  if (!old) return std::unexpected(std::move(old.error()));
  auto oldSize = old->Size();
  if (!oldSize) return std::unexpected(std::move(oldSize.error()));
  auto patch = platform::Open(patchPath, platform::OpenMode::kRead);
  if (!patch) return std::unexpected(std::move(patch.error()));
  DeltaApplier applier(*old, *oldSize, out, size);
  auto buf = std::make_unique_for_overwrite<char[]>(DeltaApplier::kDeltaBuffer);
  for (;;) {
    auto n = patch->Read(std::span<char>(buf.get(), DeltaApplier::kDeltaBuffer));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (Status st = applier.Feed(std::string_view(buf.get(), *n)); !st) return st;
  }
  return applier.Finish();
}

int64_t DeltaCost(int64_t patchLength) {
  // About what one more request's headers and round trip are worth at a player's bandwidth.
  constexpr int64_t kRequest = 4096;
  return patchLength > kMax - kRequest ? kMax : patchLength + kRequest;
}

}  // namespace patch
