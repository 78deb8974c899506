#include "patch/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "patch/manifest.h"

namespace patch {
namespace {

// Longer than any string kept inside the string object itself.
const std::string kLong(40, 'p');

Chunk chunk(int64_t n) { return Chunk{Hex("x"), n}; }

TEST(PoolTest, TakesMemoryOnlyWhileCurrentOnItsThread) {
  PathText before(kLong);
  PoolScope scope(4096);
  Pool& pool = scope.pool();
  EXPECT_FALSE(pool.Owns(before.data()));

  PathText path(kLong);
  ChunkList chunks(3, chunk(1));
  EXPECT_TRUE(pool.Owns(path.data()));
  EXPECT_TRUE(pool.Owns(chunks.data()));

  // A copy owns its memory alone.
  const PathText copy = path;
  const ChunkList chunksCopy = chunks;
  EXPECT_FALSE(pool.Owns(copy.data()));
  EXPECT_FALSE(pool.Owns(chunksCopy.data()));

  // Another thread grows the string on the heap.
  std::thread([&] { path.append(kLong); }).join();
  EXPECT_FALSE(pool.Owns(path.data()));
  EXPECT_EQ(path, kLong + kLong);

  {
    PoolScope inner(4096);
    PathText fromInner(kLong);
    EXPECT_TRUE(inner.pool().Owns(fromInner.data()));
    EXPECT_FALSE(pool.Owns(fromInner.data()));
    // chunks belong to the outer pool, which is not current now.
    chunks.resize(40, chunk(2));
    EXPECT_FALSE(pool.Owns(chunks.data()));
    EXPECT_FALSE(inner.pool().Owns(chunks.data()));
  }
  PathText again(kLong);
  EXPECT_TRUE(pool.Owns(again.data())) << "the outer pool is current again";
  EXPECT_EQ(chunks.size(), 40u);
  EXPECT_EQ(chunks[2].N, 1);
  EXPECT_EQ(chunks[39].N, 2);
}

// Containers keep their pool's memory alive: moved, reassigned and destroyed in any order after
// the scope is gone (the sanitizer build checks every access and that nothing leaks).
TEST(PoolTest, ContainersOutliveTheScope) {
  std::vector<File> files;
  {
    PoolScope scope(256);  // small: several blocks
    for (int i = 0; i < 200; ++i) {
      File f;
      f.Path.assign(kLong + std::to_string(i));
      for (int c = 0; c <= i % 4; ++c) f.Chunks.push_back(chunk(i * 10 + c));
      files.push_back(std::move(f));
    }
    EXPECT_GT(scope.pool().Blocks(), 1u);
  }
  File kept = std::move(files[7]);
  files.erase(files.begin(), files.begin() + 100);
  files[0].Path = files[50].Path;  // both from the pool, after its scope
  files[1].Chunks = std::move(files[2].Chunks);
  files[3].Chunks.push_back(chunk(1));
  EXPECT_EQ(kept.Path, kLong + "7");
  ASSERT_EQ(kept.Chunks.size(), 4u);
  EXPECT_EQ(kept.Chunks[3].N, 73);
  EXPECT_EQ(files[0].Path, kLong + "150");
  ASSERT_EQ(files[1].Chunks.size(), 3u);  // file 102's
  EXPECT_EQ(files[1].Chunks[2].N, 1022);
  ASSERT_EQ(files[3].Chunks.size(), 5u);  // file 103's and one more
  EXPECT_EQ(files[3].Chunks[3].N, 1033);
  files.clear();
  EXPECT_EQ(kept.Chunks[0].N, 70);
}

// Pieces given back while the pool fills are taken up by the next of their size, the way a list
// growing one element at a time leaves its earlier arrays; every piece is aligned for its type.
TEST(PoolTest, ReusesGivenBackPiecesAndAligns) {
  PoolScope scope(1 << 16);
  ChunkList first;
  first.push_back(chunk(1));
  const Chunk* oneChunk = first.data();
  first.push_back(chunk(2));  // moves to an array of two; the array of one is given back
  ChunkList second;
  second.push_back(chunk(3));
  EXPECT_EQ(second.data(), oneChunk);

  struct Case {
    size_t bytes, align;
  };
  const Case cases[] = {{1, 1}, {3, 1}, {8, 8}, {56, 8}, {24, 8}, {7, 1}, {32, 16}, {100, 64}};
  std::vector<PathText> keep;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      void* p = scope.pool().Allocate(c.bytes, c.align);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << c.bytes << " " << c.align;
      EXPECT_TRUE(scope.pool().Owns(p));
      keep.emplace_back(c.bytes + 20, static_cast<char>('a' + round));
    }
  }
  for (size_t i = 0; i < keep.size(); ++i) {
    EXPECT_EQ(keep[i],
              std::string(cases[i % std::size(cases)].bytes + 20, 'a' + i / std::size(cases)));
  }
}

}  // namespace
}  // namespace patch
