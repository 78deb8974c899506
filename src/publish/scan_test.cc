#include "publish/scan.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::Objects;
using testing::RandomBytes;
using testing::WriteFile;

std::string listing(const std::vector<patch::File>& files) {
  patch::Manifest m;
  m.Files = files;
  return patch::EncodeManifest(m);
}

TEST(ScanTest, SameResultWhateverTheThreadCountAndReadSize) {
  testenv::TempDir tmp;
  std::vector<SourceFile> sources;
  std::map<std::string, std::string> contents;
  // Files that cross many read boundaries, share content, and are tiny or empty.
  const std::string big = RandomBytes(150'000, 1);
  contents["a.bin"] = big;
  contents["b.bin"] = big.substr(1000) + RandomBytes(3000, 2) + big.substr(0, 1000);
  contents["c.bin"] = "";
  contents["d.bin"] = "tiny";
  contents["e.bin"] = RandomBytes(40'000, 3);
  for (const auto& [name, bytes] : contents) {
    WriteFile(tmp.path() + "/game/" + name, bytes);
    sources.push_back({name, tmp.path() + "/game/" + name, false});
  }
  const Chunker chunker = MakeChunker({1024, 4096, 16384}).value();

  // The first run fills a store; the next ones find every object there; the last fills a second
  // store on many threads at once.
  std::string first;
  std::map<std::string, std::string> firstObjects;
  struct Run {
    int threads;
    int64_t segment;
    std::string store;
  };
  const Run runs[] = {
      {1, 0, "one"}, {1, 16385, "one"}, {2, 20000, "one"}, {3, 65536, "one"}, {8, 16385, "two"}};
  for (const Run& r : runs) {
    const std::string store = tmp.path() + "/" + r.store;
    std::vector<std::string> done;
    ScanOptions o{store, chunker, r.threads, r.segment,
                  [&](const patch::File& f, int64_t) { done.emplace_back(f.Path); }};
    auto result = Scan(sources, o);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}));
    const std::string text = listing(result->files);
    const auto objects = Objects(store);
    if (first.empty()) {
      first = text;
      firstObjects = objects;
      // The listing itself is right: whole-file digests and chunks that rebuild each file.
      for (size_t i = 0; i < sources.size(); ++i) {
        const patch::File& f = result->files[i];
        const std::string& bytes = contents[sources[i].path];
        EXPECT_EQ(f.Path, sources[i].path);
        EXPECT_EQ(f.SHA256, base::Sha256Hex(bytes));
        EXPECT_EQ(f.Size, static_cast<int64_t>(bytes.size()));
        std::string rebuilt;
        for (const patch::Chunk& c : f.Chunks) rebuilt += objects.at(c.H.Text());
        EXPECT_EQ(rebuilt, bytes) << f.Path;
      }
      EXPECT_GE(result->stats.reusedChunks, 25) << "b.bin shares most chunks of a.bin";
      EXPECT_EQ(result->stats.newChunks, static_cast<int64_t>(objects.size()));
    } else {
      EXPECT_EQ(text, first) << r.threads << " threads, read size " << r.segment;
      EXPECT_EQ(objects, firstObjects) << r.threads << " threads, read size " << r.segment;
      EXPECT_EQ(result->stats.newChunks,
                r.store == "one" ? 0 : static_cast<int64_t>(objects.size()));
    }
    for (const auto& [h, bytes] : objects) EXPECT_EQ(base::Sha256Hex(bytes), h);
  }
}

TEST(ScanTest, KeepsStoredObjectsAndReplacesOnesOfTheWrongLength) {
  testenv::TempDir tmp;
  const std::string bytes = RandomBytes(10'000, 4);
  WriteFile(tmp.path() + "/f", bytes);
  const std::vector<SourceFile> sources = {{"f", tmp.path() + "/f", false}};
  ScanOptions o{tmp.path() + "/store", MakeChunker({256, 1024, 4096}).value(), 2};
  auto first = Scan(sources, o);
  ASSERT_TRUE(first.has_value());
  const auto objects = Objects(o.store);
  const patch::Chunk c0 = first->files[0].Chunks[0];
  const std::string path = o.store + "/" + patch::ObjectKey(c0.H);
  WriteFile(path, "torn");

  auto second = Scan(sources, o);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->stats.newChunks, 1);
  EXPECT_EQ(second->stats.newBytes, c0.N);
  EXPECT_EQ(second->stats.reusedChunks, second->stats.chunks - 1);
  EXPECT_EQ(Objects(o.store), objects);
}

TEST(ScanTest, ReportsTheFileThatFails) {
  testenv::TempDir tmp;
  WriteFile(tmp.path() + "/ok", "fine");
  const std::vector<SourceFile> sources = {{"ok", tmp.path() + "/ok", false},
                                           {"gone", tmp.path() + "/gone", false}};
  ScanOptions o{tmp.path() + "/store", MakeChunker({256, 1024, 4096}).value(), 2};
  auto r = Scan(sources, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "file \"gone\": " + platform::SysError("open", tmp.path() + "/gone",
                                                   platform::SysNumberOf(base::SysCode::kNotFound))
                                    .message);
  o.threads = 0;
  EXPECT_EQ(Scan(sources, o).error().message, "thread count 0 is below 1");
  o.threads = 1;
  o.segmentBytes = 4096;
  EXPECT_EQ(Scan(sources, o).error().message, "read size 4096 is not above the largest chunk");
}

}  // namespace
}  // namespace publish
