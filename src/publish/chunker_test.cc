/*
 * Checks the chunker on generated data: which sizes it refuses, that chunk lengths stay in bounds
 * and add up to the input, and that boundaries follow the content. The data comes from seeded
 * generators, so a run can be repeated exactly. The tests work on the lengths from CutAll or,
 * where chunks sit at shifted offsets, on hashes of the chunks.
 */
#include "publish/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

#include "base/crypto.h"

namespace publish {
namespace {

// Keeps the low byte of each generator output. The C++ standard fixes the sequence of mt19937_64,
// so a seed gives the same bytes on every platform.
std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The average 1024 is 2^10, so MakeChunker asks for 12 zero bits before the average size and 8
// after it.
Chunker small() { return MakeChunker({256, 1024, 4096}).value(); }

// Hashes identify a chunk by its content, so equal chunks match even when an insertion has moved
// them. The running offset relies on the lengths covering the data without gaps.
std::vector<std::string> chunkHashes(const Chunker& c, const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  size_t off = 0;
  for (size_t len : CutAll(c, data)) {
    out.push_back(
        base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(data.data()) + off, len)));
    off += len;
  }
  return out;
}

TEST(ChunkerTest, EmptyGivesNoChunks) {
  EXPECT_TRUE(CutAll(small(), {}).empty());
  EXPECT_EQ(NextCut(small(), {}), 0u);
}

TEST(ChunkerTest, BadSizesAreRefused) {
  struct Case {
    ChunkSizes sizes;
    std::string message;
  };
  // Each row breaks one rule: a minimum under 64, a minimum over the average, an average over the
  // maximum, a maximum over 64 MiB, and an average that is in range but not a power of two.
  const Case cases[] = {
      {{32, 1024, 4096},
       "chunk sizes must satisfy 64 <= minimum <= average <= maximum <= 67108864 "
       "(got 32, 1024, 4096)"},
      {{2048, 1024, 4096},
       "chunk sizes must satisfy 64 <= minimum <= average <= maximum <= 67108864 "
       "(got 2048, 1024, 4096)"},
      {{256, 8192, 4096},
       "chunk sizes must satisfy 64 <= minimum <= average <= maximum <= 67108864 "
       "(got 256, 8192, 4096)"},
      {{256, 1024, 128 * kMiB},
       "chunk sizes must satisfy 64 <= minimum <= average <= maximum <= 67108864 "
       "(got 256, 1024, 134217728)"},
      {{256, 1000, 4096}, "average chunk size 1000 is not a power of two"},
  };
  for (const Case& c : cases) {
    auto got = MakeChunker(c.sizes);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
  EXPECT_TRUE(MakeChunker({}).has_value()) << "the defaults are valid";
}

TEST(ChunkerTest, BoundsHoldAndLengthsAddUp) {
  const std::vector<uint8_t> random = randomBytes(300'000, 1);
  // With one repeated byte the rolling hash settles on a fixed value after 64 steps, so cuts then
  // come from the change of mask or from the maximum size.
  const std::vector<uint8_t> zeros(300'000, 0);
  std::vector<uint8_t> text;
  for (size_t i = 0; text.size() < 300'000; ++i) {
    const std::string line = "line " + std::to_string(i % 97) + " of a repetitive file\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  // Some rows switch off a loop of NextCut: equal bounds skip both, minimum = average skips the
  // stricter mask, and average = maximum skips the looser one.
  const ChunkSizes sizes[] = {
      {64, 64, 64}, {256, 1024, 4096}, {1024, 4096, 16384}, {4096, 4096, 65536}, {64, 128, 128}};
  for (const ChunkSizes& s : sizes) {
    const Chunker c = MakeChunker(s).value();
    for (const std::vector<uint8_t>* data :
         std::initializer_list<const std::vector<uint8_t>*>{&random, &zeros, &text}) {
      const std::vector<size_t> cuts = CutAll(c, *data);
      ASSERT_FALSE(cuts.empty());
      EXPECT_EQ(std::accumulate(cuts.begin(), cuts.end(), size_t{0}), data->size());
      for (size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_LE(cuts[i], static_cast<size_t>(s.max)) << s.min << "/" << s.avg << " #" << i;
        // The last chunk ends with the data and may be shorter than the minimum.
        if (i + 1 < cuts.size()) {
          EXPECT_GE(cuts[i], static_cast<size_t>(s.min)) << s.min << "/" << s.avg << " #" << i;
        }
      }
    }
  }
}

TEST(ChunkerTest, EqualBoundsGiveFixedSizeChunks) {
  const std::vector<uint8_t> data = randomBytes(10'000, 2);
  const std::vector<size_t> cuts = CutAll(MakeChunker({1024, 1024, 1024}).value(), data);
  // 9 * 1024 = 9216, which leaves 784 of the 10000 bytes for the last chunk.
  const std::vector<size_t> want = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 784};
  EXPECT_EQ(cuts, want);
}

TEST(ChunkerTest, BoundariesAreDeterministicAndContentDefined) {
  const Chunker c = small();
  const std::vector<uint8_t> data = randomBytes(200'000, 3);
  const std::vector<size_t> first = CutAll(c, data);
  EXPECT_EQ(CutAll(c, data), first);
  // A cut depends only on the bytes of its own chunk: chunking the tail that starts at any
  // boundary gives the same boundaries as the whole.
  const size_t skip = first[0] + first[1] + first[2];
  const std::vector<size_t> tail = CutAll(c, std::span<const uint8_t>(data).subspan(skip));
  // Giving both end iterators makes the comparison fail on a different number of chunks as well.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), first.begin() + 3, first.end()));
  // Other bytes give other boundaries.
  EXPECT_NE(CutAll(c, randomBytes(200'000, 4)), first);
}

TEST(ChunkerTest, SizesGatherNearTheAverage) {
  for (int64_t avg : {1024, 4096}) {
    const Chunker c = MakeChunker({avg / 4, avg, avg * 4}).value();
    const std::vector<uint8_t> data = randomBytes(4'000'000, 5);
    const std::vector<size_t> cuts = CutAll(c, data);
    // For an average of 1024 the mean has to lie between about 819 and 1434 bytes. The input gives
    // thousands of chunks, so the short last one hardly weighs.
    const double mean = static_cast<double>(data.size()) / static_cast<double>(cuts.size());
    EXPECT_GT(mean, 0.8 * static_cast<double>(avg)) << avg;
    EXPECT_LT(mean, 1.4 * static_cast<double>(avg)) << avg;
  }
}

TEST(ChunkerTest, InsertionChangesOnlyNearbyChunks) {
  const Chunker c = small();
  const std::vector<uint8_t> before = randomBytes(400'000, 6);
  std::vector<uint8_t> after = before;
  const std::vector<uint8_t> inserted = randomBytes(100, 7);
  after.insert(after.begin() + 200'000, inserted.begin(), inserted.end());

  const std::vector<std::string> a = chunkHashes(c, before);
  const std::vector<std::string> b = chunkHashes(c, after);
  // Counts equal chunks from the front and then from the back; whatever remains between them is
  // what the edit changed.
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // Stopping at the prefix keeps a chunk from being counted from both ends, which would make the
  // subtractions below wrap around.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  // About 390 chunks each; the edit may touch the chunk it lands in and a neighbour.
  EXPECT_GT(a.size(), 300u);
  EXPECT_LE(a.size() - prefix - suffix, 3u);
  EXPECT_LE(b.size() - prefix - suffix, 3u);
  // The inserted bytes have to end up in some chunk that the old list lacks.
  EXPECT_GE(b.size() - prefix - suffix, 1u);
}

}  // namespace
}  // namespace publish
