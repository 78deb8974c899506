/*
 * Runs Scan over files made in a temporary folder and compares what it returns with the bytes
 * written there and with the objects it leaves in the store. Each test builds its sources and
 * options, scans once or several times, and then checks entries, counters, stored objects or the
 * exact error text. Repeated scans share a store on purpose, so the order of the runs decides
 * which chunks count as new and which as reused. The last test changes a file from inside a Scan
 * callback, which places the write in the middle of reading without relying on timing.
 */
#include "publish/scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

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

// Turns the entries into manifest text, so that one string comparison covers whatever
// EncodeManifest writes for them, the order of files and chunks included.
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
  // The bytes shared with a.bin lie 1000 earlier here, so chunks can only match if the cuts follow
  // the content and not fixed offsets. The moved head at the end adds 1000 bytes, making 153,000
  // in all.
  contents["b.bin"] = big.substr(1000) + RandomBytes(3000, 2) + big.substr(0, 1000);
  contents["c.bin"] = "";
  contents["d.bin"] = "tiny";
  contents["e.bin"] = RandomBytes(40'000, 3);
  // The map iterates in name order, so sources run from a.bin to e.bin, and results can later be
  // matched to them by index.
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
  // Read size 0 means at least 4 MiB, so each file fits in one read. The largest chunk is 16384,
  // which makes 16385 the smallest size Scan accepts. The first run must meet an empty store, as
  // it sets what the others are compared with.
  const Run runs[] = {
      {1, 0, "one"}, {1, 16385, "one"}, {2, 20000, "one"}, {3, 65536, "one"}, {8, 16385, "two"}};
  for (const Run& r : runs) {
    const std::string store = tmp.path() + "/" + r.store;
    std::vector<std::string> done;
    // Scan serialises these calls, so the vector needs no lock even with eight threads. Their
    // order is not fixed, hence the sort before comparing.
    ScanOptions o{store, chunker, r.threads, r.segment,
                  [&](const patch::File& f, int64_t) { done.emplace_back(f.Path); }};
    auto result = Scan(sources, o);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}));
    const std::string text = listing(result->files);
    const auto objects = Objects(store);
    // Empty only in the first run, since the listing of five files is not an empty string.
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
        // Objects are keyed by file name, which is the chunk's hash text. A chunk missing from the
        // store makes at() throw and so fails the test. The empty c.bin rebuilds to an empty
        // string.
        for (const patch::Chunk& c : f.Chunks) rebuilt += objects.at(c.H.Text());
        EXPECT_EQ(rebuilt, bytes) << f.Path;
      }
      EXPECT_GE(result->stats.reusedChunks, 25) << "b.bin shares most chunks of a.bin";
      // Compression is off by default, so the store holds one raw object for each distinct chunk
      // and nothing else.
      EXPECT_EQ(result->stats.newChunks, static_cast<int64_t>(objects.size()));
    } else {
      EXPECT_EQ(text, first) << r.threads << " threads, read size " << r.segment;
      EXPECT_EQ(objects, firstObjects) << r.threads << " threads, read size " << r.segment;
      // Store "one" was filled by the first run, so nothing is new there; store "two" starts empty
      // and must receive every object.
      EXPECT_EQ(result->stats.newChunks,
                r.store == "one" ? 0 : static_cast<int64_t>(objects.size()));
    }
    for (const auto& [h, bytes] : objects) EXPECT_EQ(base::Sha256Hex(bytes), h);
  }
}

TEST(ScanTest, KeepsStoredObjectsAndReplacesOnesOfTheWrongLength) {
  testenv::TempDir tmp;
  // With chunks of at most 4096 bytes, 10,000 bytes give at least three, so there are others to be
  // kept beside the one that is damaged.
  const std::string bytes = RandomBytes(10'000, 4);
  WriteFile(tmp.path() + "/f", bytes);
  const std::vector<SourceFile> sources = {{"f", tmp.path() + "/f", false}};
  ScanOptions o{tmp.path() + "/store", MakeChunker({256, 1024, 4096}).value(), 2};
  auto first = Scan(sources, o);
  ASSERT_TRUE(first.has_value());
  const auto objects = Objects(o.store);
  const patch::Chunk c0 = first->files[0].Chunks[0];
  const std::string path = o.store + "/" + patch::ObjectKey(c0.H);
  // The name stays right and only the length is wrong: four bytes in place of c0.N. The next scan
  // has to notice this from the stored object, as the source file is unchanged.
  WriteFile(path, "torn");

  auto second = Scan(sources, o);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->stats.newChunks, 1);
  EXPECT_EQ(second->stats.newBytes, c0.N);
  // Every reference but the one to the damaged object finds its chunk in place.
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
  // The prefix holds the source's path in the game, while the system error names the path on disk.
  EXPECT_EQ(r.error().message,
            "file \"gone\": " + platform::SysError("open", tmp.path() + "/gone",
                                                   platform::SysNumberOf(base::SysCode::kNotFound))
                                    .message);
  // The missing file is still among the sources, so getting these messages shows that the options
  // are checked before a source's failure is reported.
  o.threads = 0;
  EXPECT_EQ(Scan(sources, o).error().message, "thread count 0 is below 1");
  // Valid again, so that the thread count's error does not hide the one for the read size. 4096
  // equals the largest chunk, and the size must be above it.
  o.threads = 1;
  o.segmentBytes = 4096;
  EXPECT_EQ(Scan(sources, o).error().message, "read size 4096 is not above the largest chunk");
}

// A file written while it is read is refused by name, whether the writer changed its length or
// only its bytes (and with them its time). One thread and small reads: the writer runs when the
// first chunks are hashed, before the reader reaches the end.
TEST(ScanTest, AFileThatChangesWhileItIsReadFails) {
  constexpr int64_t kSize = 60000;
  struct Case {
    std::string name;
    // The writers assert inside a void function, so a failed assertion ends only the writer; the
    // scan and the test go on.
    std::function<void(const std::string& path)> write;
    std::string want;  // the error's beginning
  };
  const Case cases[] = {
      {"grown",
       [](const std::string& path) {
         auto f = platform::Open(path, platform::OpenMode::kAppend);
         ASSERT_TRUE(f.has_value());
         ASSERT_TRUE(f->Write(std::string(10, 'x')).has_value());
       },
       R"(file "data/big.pak" changed while it was read (60000 bytes before, 60010 after, 60010 )"
       R"(read); publish again once nothing writes to it)"},
      {"cut short",
       [](const std::string& path) {
         auto f = platform::Open(path, platform::OpenMode::kReadWrite);
         ASSERT_TRUE(f.has_value());
         // The expected text below stops before the count of bytes read, and so holds however far
         // the reader got.
         ASSERT_TRUE(f->SetLength(40000).has_value());
       },
       R"(file "data/big.pak" changed while it was read (60000 bytes before, 40000 after, )"},
      {"overwritten in place",
       [](const std::string& path) {
         auto f = platform::Open(path, platform::OpenMode::kReadWrite);
         ASSERT_TRUE(f.has_value());
         // Same length, other bytes: the size check cannot see this, only the modification time
         // can.
         ASSERT_TRUE(f->WriteAt(RandomBytes(kSize, 9), 0).has_value());
         // Closed before the times are set, so that nothing done through this handle can alter
         // them afterwards.
         ASSERT_TRUE(f->Close().has_value());
         // The time a writer leaves, even where the clock ticks coarsely.
         const auto later = platform::Clock::now() + std::chrono::hours(1);
         ASSERT_TRUE(platform::SetTimes(path, later, later).has_value());
       },
       R"(file "data/big.pak" changed while it was read (it was modified meanwhile); publish )"
       R"(again once nothing writes to it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir tmp;
    const std::string path = tmp.path() + "/game/big.pak";
    WriteFile(path, RandomBytes(kSize, 1));
    const std::vector<SourceFile> sources = {{"data/big.pak", path, false}};
    bool written = false;
    ScanOptions o{tmp.path() + "/store", MakeChunker({1024, 4096, 16384}).value(), 1, 16385};
    o.chunkHashed = [&](int64_t) {
      // exchange gives false only on the first call, so the file is written once however many
      // chunks follow. A plain bool is enough with a single worker thread.
      if (!std::exchange(written, true)) c.write(path);
    };
    auto result = Scan(sources, o);
    // Without this, a hook that did not run would look like a missed change.
    ASSERT_TRUE(written);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(c.want)) << result.error().message;
  }
  // Unchanged, the same file passes.
  testenv::TempDir tmp;
  WriteFile(tmp.path() + "/big.pak", RandomBytes(kSize, 1));
  // Same bytes, chunk sizes and read size but no hook, so the failures above come from the writes
  // and not from the small reads.
  ScanOptions o{tmp.path() + "/store", MakeChunker({1024, 4096, 16384}).value(), 1, 16385};
  auto result = Scan({{"data/big.pak", tmp.path() + "/big.pak", false}}, o);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->files.at(0).Size, kSize);
}

}  // namespace
}  // namespace publish
