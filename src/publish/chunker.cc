#include "publish/chunker.h"

#include <array>
#include <bit>

namespace publish {
namespace {

// splitmix64: a fixed, well-mixed table from a fixed seed, the same on every build.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x526f44697a756469ULL;
  for (uint64_t& v : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<uint64_t, 256> kGear = makeGear();

// The top bits of the rolling value: the hash shifts left each byte, so its high bits depend on
// the last 64 bytes while its low bits depend only on the last few.
constexpr uint64_t topBits(int n) { return n <= 0 ? 0 : ~uint64_t{0} << (64 - n); }

}  // namespace

base::Result<Chunker> MakeChunker(const ChunkSizes& s) {
  if (s.min < kSmallestChunk || s.min > s.avg || s.avg > s.max || s.max > kLargestChunk) {
    return base::Fail(
        "chunk sizes must satisfy {} <= minimum <= average <= maximum <= {} (got {}, {}, {})",
        kSmallestChunk, kLargestChunk, s.min, s.avg, s.max);
  }
  if (!std::has_single_bit(static_cast<uint64_t>(s.avg))) {
    return base::Fail("average chunk size {} is not a power of two", s.avg);
  }
  const int bits = std::countr_zero(static_cast<uint64_t>(s.avg));
  return Chunker{s, topBits(bits + 2), topBits(bits - 2)};
}

size_t NextCut(const Chunker& c, std::span<const uint8_t> data) {
  const size_t min = static_cast<size_t>(c.sizes.min);
  const size_t avg = static_cast<size_t>(c.sizes.avg);
  const size_t max = static_cast<size_t>(c.sizes.max);
  size_t n = data.size();
  if (n <= min) return n;
  if (n > max) n = max;
  const size_t normal = avg < n ? avg : n;
  const uint8_t* p = data.data();
  uint64_t fp = 0;
  // Bytes below the minimum never decide a cut, so hashing starts at it.
  size_t i = min;
  for (; i < normal; ++i) {
    fp = (fp << 1) + kGear[p[i]];
    if ((fp & c.maskS) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    fp = (fp << 1) + kGear[p[i]];
    if ((fp & c.maskL) == 0) return i + 1;
  }
  return n;
}

std::vector<size_t> CutAll(const Chunker& c, std::span<const uint8_t> data) {
  std::vector<size_t> cuts;
  while (!data.empty()) {
    const size_t len = NextCut(c, data);
    cuts.push_back(len);
    data = data.subspan(len);
  }
  return cuts;
}

}  // namespace publish
