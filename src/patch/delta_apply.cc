#include "patch/delta_apply.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/compress.h"

namespace patch {

using base::Fail;
using base::Status;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// What the record stream can hold at most for a new file of size bytes: every record makes at
// least one byte and its numbers take at most 30, so a frame that decompresses to more is no
// patch of this file (and cannot keep the applier busy without output).
int64_t streamLimit(int64_t size) {
  constexpr int64_t kPerByte = 31;
  return size > (kMax - 64) / kPerByte ? kMax : size * kPerByte + 64;
}

}  // namespace

struct DeltaApplier::state {
  const platform::File& old;
  int64_t oldSize;
  const platform::File& out;
  int64_t size;
  base::Decompressor z;

  std::string magic;  // the tag's bytes received so far
  // The record being read: numbers decoded so far, and the one in progress.
  int numbers = 0;
  uint64_t value = 0;
  int shift = 0;
  int64_t add = 0, extra = 0, seek = 0;
  int64_t oldPos = 0;
  int64_t made = 0;     // bytes of the new file produced (written or buffered)
  int64_t written = 0;  // bytes of the new file written to out
  std::string outBuf;   // made but not yet written, at most kDeltaBuffer bytes
  std::unique_ptr<char[]> oldBuf = std::make_unique_for_overwrite<char[]>(kDeltaBuffer);
  bool failed = false;

  state(const platform::File& o, int64_t os, const platform::File& w, int64_t n)
      : old(o), oldSize(os), out(w), size(n), z(streamLimit(n), kDeltaBuffer, kDeltaWindowLog) {
    outBuf.reserve(kDeltaBuffer);
  }

  Status flush() {
    if (outBuf.empty()) return {};
    if (Status st = out.WriteAt(outBuf, written); !st) return st;
    written += static_cast<int64_t>(outBuf.size());
    outBuf.clear();
    return {};
  }

  Status emit(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kDeltaBuffer - outBuf.size());
      outBuf.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (outBuf.size() == kDeltaBuffer) {
        if (Status st = flush(); !st) return st;
      }
    }
    return {};
  }

  // A record's three numbers are in: move to its old position and check the record against the
  // files before any byte is made.
  Status startRecord() {
    int64_t next;
    if (add == 0 && extra == 0) return Fail("patch: bad record");
    if (__builtin_add_overflow(oldPos, seek, &next) || next < 0 || next > oldSize) {
      return Fail("patch: bad record");
    }
    oldPos = next;
    if (add > size - made || extra > size - made - add) {
      return Fail("patch makes more than {} bytes", size);
    }
    if (add > 0 && (oldPos < 0 || add > oldSize - oldPos)) {
      return Fail("patch reads past the old file's end");
    }
    return {};
  }

  // The diff bytes of the current record: each added to the old file's byte at the old position.
  Status addBytes(std::string_view diff) {
    const auto n = static_cast<int64_t>(diff.size());
    auto got = old.ReadAt(std::span<char>(oldBuf.get(), diff.size()), oldPos);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != diff.size()) return Fail("patch reads past the old file's end");
    for (size_t i = 0; i < diff.size(); ++i) {
      oldBuf[i] = static_cast<char>(static_cast<unsigned char>(oldBuf[i]) +
                                    static_cast<unsigned char>(diff[i]));
    }
    oldPos += n;
    add -= n;
    made += n;
    return emit(std::string_view(oldBuf.get(), diff.size()));
  }

  // One piece of the decompressed record stream.
  Status records(std::string_view in) {
    while (!in.empty()) {
      if (numbers < 3) {
        const auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        // Ten groups of seven bits hold any 64-bit number; the tenth may hold only one bit.
        if (shift == 63 && (b & 0x7E) != 0) return Fail("patch: bad record");
        value |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (b & 0x80) {
          if (shift > 63) return Fail("patch: bad record");
          continue;
        }
        const uint64_t v = value;
        value = 0;
        shift = 0;
        if (numbers == 0) {
          seek = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
        } else {
          if (v > static_cast<uint64_t>(kMax)) return Fail("patch: bad record");
          (numbers == 1 ? add : extra) = static_cast<int64_t>(v);
        }
        if (++numbers < 3) continue;
        if (Status st = startRecord(); !st) return st;
      }
      if (add > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(add, std::ssize(in)));
        if (Status st = addBytes(in.substr(0, n)); !st) return st;
        in.remove_prefix(n);
        if (add > 0) continue;
      }
      if (extra > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(extra, std::ssize(in)));
        if (Status st = emit(in.substr(0, n)); !st) return st;
        extra -= static_cast<int64_t>(n);
        made += static_cast<int64_t>(n);
        in.remove_prefix(n);
        if (extra > 0) continue;
      }
      numbers = 0;
    }
    return {};
  }
};

DeltaApplier::DeltaApplier(const platform::File& old, int64_t oldSize, const platform::File& out,
                           int64_t size)
    : s_(std::make_unique<state>(old, oldSize, out, size)) {}

DeltaApplier::~DeltaApplier() = default;

int64_t DeltaApplier::Made() const { return s_->made; }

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
  if (Status st = s.z.Finish(); !st || s.numbers != 0 || s.shift != 0 || s.made != s.size) {
    return Fail("patch ends early, after {} of {} bytes", s.made, s.size);
  }
  if (Status st = s.flush(); !st) return st;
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
