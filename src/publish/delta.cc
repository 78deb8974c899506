#include "publish/delta.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "base/compress.h"
#include "patch/delta_apply.h"

namespace publish {
namespace {

// A stretch of the new file: add bytes made from the old file at oldStart, then extra bytes.
struct record {
  int64_t oldStart = 0;
  int64_t add = 0;
  int64_t extra = 0;
};

// Longer matches than this are found as several: comparisons stop here, which bounds a search
// in long runs of equal bytes (zeros, padding) where suffixes agree for megabytes.
constexpr int64_t kCompareCap = 64 * 1024;

// Finds, for a place in the new file, the longest stretch of the old file that starts the same.
struct matcher {
  const unsigned char* old;
  int64_t oldSize;
  const int32_t* sa;

  // The length of the common start of old[at...] and s[0, n), at most kCompareCap.
  int64_t common(int64_t at, const unsigned char* s, int64_t n) const {
    const int64_t m = std::min({oldSize - at, n, kCompareCap});
    int64_t i = 0;
    while (i + 8 <= m) {
      uint64_t a, b;
      std::memcpy(&a, old + at + i, 8);
      std::memcpy(&b, s + i, 8);
      if (a != b) return i + std::countr_zero(a ^ b) / 8;
      i += 8;
    }
    while (i < m && old[at + i] == s[i]) ++i;
    return i;
  }

  // Whether the old suffix at `at` sorts before s[0, n), both cut at kCompareCap.
  bool before(int64_t at, const unsigned char* s, int64_t n) const {
    const int64_t c = common(at, s, n);
    const int64_t suffix = std::min(oldSize - at, kCompareCap);
    const int64_t key = std::min(n, kCompareCap);
    if (c < suffix && c < key) return old[at + c] < s[c];
    return c == suffix && c < key;
  }

  // The longest match of s[0, n) in the old file: its length and where it starts.
  std::pair<int64_t, int64_t> search(const unsigned char* s, int64_t n) const {
    if (oldSize == 0 || n == 0) return {0, 0};
    int64_t lo = 0, hi = oldSize;  // the first suffix not before s lies in [lo, hi]
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (before(sa[mid], s, n)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // The best match is next to where s would sort.
    std::pair<int64_t, int64_t> best{0, 0};
    for (int64_t i : {lo - 1, lo}) {
      if (i < 0 || i >= oldSize) continue;
      const int64_t len = common(sa[i], s, n);
      if (len > best.first || (best.first == 0 && len == 0)) best = {len, sa[i]};
    }
    return best;
  }
};

// The records of neu[begin, end), matched against the old file. Each record's old bytes lie in
// the old file; where no stretch matches well, the new bytes become extra bytes.
std::vector<record> diffPart(const matcher& m, const unsigned char* neu, int64_t begin,
                             int64_t end) {
  std::vector<record> out;
  const unsigned char* old = m.old;
  const int64_t oldSize = m.oldSize;
  const auto agrees = [&](int64_t newAt, int64_t offset) {
    const int64_t o = newAt + offset;
    return o >= 0 && o < oldSize && old[o] == neu[newAt];
  };
  int64_t scan = begin, len = 0, pos = 0;
  // A part starts as if the old file ran alongside it at the same place: the offset of the last
  // match and its position must agree (lastPos = lastScan + lastOffset).
  int64_t lastScan = begin, lastPos = std::min(begin, oldSize), lastOffset = lastPos - begin;
  while (scan < end) {
    // How many of the bytes ahead agree with the old file at the last match's offset: a new match
    // is worth a record only when it beats simply going on at that offset.
    int64_t oldScore = 0;
    scan += len;
    int64_t scored = scan;
    for (; scan < end; ++scan) {
      std::tie(len, pos) = m.search(neu + scan, end - scan);
      for (; scored < scan + len; ++scored) {
        if (agrees(scored, lastOffset)) ++oldScore;
      }
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      if (agrees(scan, lastOffset)) --oldScore;
    }
    if (len == oldScore && scan != end) continue;

    // Stretch the last match forward and this one backward while they agree with the old file
    // more often than not; where they meet, the split that agrees best wins.
    int64_t lenF = 0;
    for (int64_t i = 0, s = 0, best = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == neu[lastScan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - lenF) {
        best = s;
        lenF = i;
      }
    }
    int64_t lenB = 0;
    if (scan < end) {
      for (int64_t i = 1, s = 0, best = 0; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == neu[scan - i]) ++s;
        if (s * 2 - i > best * 2 - lenB) {
          best = s;
          lenB = i;
        }
      }
    }
    if (lastScan + lenF > scan - lenB) {
      const int64_t overlap = (lastScan + lenF) - (scan - lenB);
      int64_t s = 0, best = 0, lenS = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (neu[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) ++s;
        if (neu[scan - lenB + i] == old[pos - lenB + i]) --s;
        if (s > best) {
          best = s;
          lenS = i + 1;
        }
      }
      lenF += lenS - overlap;
      lenB -= lenS;
    }
    const int64_t extra = (scan - lenB) - (lastScan + lenF);
    if (lenF + extra > 0) out.push_back({lastPos, lenF, extra});
    lastScan = scan - lenB;
    lastPos = pos - lenB;
    lastOffset = pos - scan;
  }
  return out;
}

void putNumber(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The record stream of doc/formats.md: blocks of records, each its records' numbers, then their
// add bytes, then their extra bytes, so that each kind compresses with its own kind.
std::string encode(std::string_view old, std::string_view neu, const std::vector<record>& found) {
  constexpr auto kBlock = static_cast<int64_t>(patch::kDeltaBlock);
  // No record makes more than a block.
  std::vector<record> recs;
  recs.reserve(found.size());
  for (record r : found) {
    while (r.add > kBlock) {
      recs.push_back({r.oldStart, kBlock, 0});
      r.oldStart += kBlock;
      r.add -= kBlock;
    }
    while (r.add + r.extra > kBlock) {
      recs.push_back({r.oldStart, r.add, kBlock - r.add});
      r.oldStart += r.add;
      r.extra -= kBlock - r.add;
      r.add = 0;
    }
    recs.push_back(r);
  }

  std::string out, diff, extra;
  out.reserve(neu.size() + recs.size() * 8);
  int64_t oldPos = 0, newPos = 0;
  for (size_t i = 0; i < recs.size();) {
    size_t end = i;
    int64_t made = 0;
    while (end < recs.size() && end - i < patch::kDeltaBlockRecords &&
           made + recs[end].add + recs[end].extra <= kBlock) {
      made += recs[end].add + recs[end].extra;
      ++end;
    }
    putNumber(out, end - i);
    diff.clear();
    extra.clear();
    for (; i < end; ++i) {
      const record& r = recs[i];
      const int64_t seek = r.oldStart - oldPos;
      putNumber(out, (static_cast<uint64_t>(seek) << 1) ^ static_cast<uint64_t>(seek >> 63));
      putNumber(out, static_cast<uint64_t>(r.add));
      putNumber(out, static_cast<uint64_t>(r.extra));
      for (int64_t k = 0; k < r.add; ++k) {
        diff += static_cast<char>(static_cast<unsigned char>(neu[newPos + k]) -
                                  static_cast<unsigned char>(old[r.oldStart + k]));
      }
      extra.append(neu.substr(newPos + r.add, r.extra));
      oldPos = r.oldStart + r.add;
      newPos += r.add + r.extra;
    }
    out += diff;
    out += extra;
  }
  return out;
}

}  // namespace

base::Result<std::string> MakeDelta(std::string_view old, std::string_view neu,
                                    const DeltaOptions& o) {
  if (static_cast<int64_t>(old.size()) > kMaxDeltaOld) {
    return base::Fail("an old file of {} bytes is too large to make a patch from", old.size());
  }
  const auto size = static_cast<int64_t>(neu.size());
  std::vector<record> all;
  if (old.empty()) {
    // Nothing to match: the new file is extra bytes, which the compressor alone makes small.
    if (size > 0) all.push_back({0, 0, size});
  } else {
    std::vector<int32_t> sa(old.size());
    if (base::Status st = SuffixSort(old, sa); !st) return std::unexpected(st.error());
    const matcher m{reinterpret_cast<const unsigned char*>(old.data()),
                    static_cast<int64_t>(old.size()), sa.data()};
    const auto* nb = reinterpret_cast<const unsigned char*>(neu.data());

    // Parts of at least 4 MiB: a part's edges cost a record or two each.
    constexpr int64_t kLeastPart = 4 << 20;
    const int parts =
        static_cast<int>(std::clamp<int64_t>(size / kLeastPart, 1, std::max(o.threads, 1)));
    std::vector<std::vector<record>> found(parts);
    {
      std::vector<std::jthread> workers;
      for (int p = 0; p < parts; ++p) {
        workers.emplace_back(
            [&, p] { found[p] = diffPart(m, nb, size * p / parts, size * (p + 1) / parts); });
      }
    }
    for (auto& part : found) all.insert(all.end(), part.begin(), part.end());
  }

  std::string stream = encode(old, neu, all);
  base::StreamParams params;
  params.level = o.level;
  params.windowLog = patch::kDeltaWindowLog;
  params.workers = o.threads > 1 ? o.threads : 0;
  auto z = base::Compress(stream, params);
  if (!z) return std::unexpected(z.error());
  std::string out(patch::kDeltaMagic);
  out += *z;
  return out;
}

}  // namespace publish
