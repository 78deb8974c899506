#include "patch/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "patch/layout.h"
#include "patch/progress_log.h"
#include "patch/store.h"
#include "patch/updater.h"
#include "patch/verify.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using testenv::GameFile;

constexpr int64_t kChunk = 1000;

class BuildTest : public ::testing::Test {
 protected:
  // A pack of 64 chunks, a file of one chunk, a file that shares three chunks with the pack, an
  // empty file and the launch script.
  const std::string pack = testenv::RandomBytes(64 * kChunk, 1);
  const std::vector<GameFile> files{{"data/pack.pak", pack},
                                    {"data/one.bin", testenv::RandomBytes(700, 2)},
                                    {"data/shared.bin", pack.substr(0, 3 * kChunk) + "tail"},
                                    {"empty", ""},
                                    {"bin/game.sh", "#!/bin/sh\n"}};

  updater make(int workers) {
    Options o;
    o.Root = root.path();
    o.BaseURL = server.URL();
    o.Workers = workers;
    o.Downloads = workers;  // one task with one worker: the chunks finish in order
    o.Retries = 0;
    return updater(o);
  }
  static std::string stagedBytes(const updater& u, const File& f) {
    return platform::ReadFile(staged(u.layout, "1", f)).value_or("<unreadable>");
  }
  std::vector<std::string> objectRequests() const {
    std::vector<std::string> keys;
    for (const auto& r : server.Requests()) {
      if (r.key.starts_with("objects/")) keys.push_back(r.key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  testenv::StoreServer server;
  testenv::TempDir root;
};

// A fresh build takes every chunk whole in memory: nothing passes through a part file, each
// chunk is fetched once, and every file's digest is known when the build ends, so verification
// reads nothing back. With one worker the chunks finish in order and the build reads nothing back
// either; with several, only chunks that finished before an earlier one of their file are.
TEST_F(BuildTest, FreshBuildHashesInMemory) {
  const testenv::Release r = testenv::MakeRelease("1", "bin/game.sh", files, kChunk);
  testenv::Publish(server, r);
  int64_t multiChunkBytes = 0;
  for (const File& f : r.manifest.Files) {
    if (f.Chunks.size() > 1) multiChunkBytes += f.Size;
  }
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    server.ClearRequests();
    updater u = make(workers);
    const std::string stage = versionStagingDir(u.layout, "1");
    platform::TryRemoveAll(stage);
    u.prog.loadProgress(stage);
    testenv::WriteCounter writes(".part");
    Status st = buildAll(u, base::Context(), "1", "bin/game.sh", stage, {}, r.manifest.Files);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(u.built.size(), r.manifest.Files.size()) << "every digest is known";
    EXPECT_TRUE(verifyAll(u, "1", r.manifest.Files).empty());
    EXPECT_EQ(writes.Count(), 0);
    if (workers == 1) {
      EXPECT_EQ(u.readBack.load(), 0);
    } else {
      EXPECT_LT(u.readBack.load(), multiChunkBytes);
    }
    std::vector<std::string> distinct;
    for (const auto& [key, bytes] : r.objects) distinct.push_back(key);
    EXPECT_EQ(objectRequests(), distinct) << "each chunk fetched once";
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(stagedBytes(u, r.manifest.Files[i]), files[i].bytes) << files[i].path;
    }
    u.prog.closeProgress();
  }
}

// Chunks that an earlier run wrote are read back for the file's digest, so a wrong byte among
// them is caught, and only they are read back.
TEST_F(BuildTest, ChunksOfAnEarlierRunAreReadBack) {
  const testenv::Release r = testenv::MakeRelease("1", "bin/game.sh", files, kChunk);
  testenv::Publish(server, r);
  const File& packFile = r.manifest.Files[0];
  const File& one = r.manifest.Files[1];
  struct earlierCase {
    std::string name;
    const File* f;
    int done;        // the first chunks of f logged as done by the earlier run
    int64_t damage;  // a byte of the staged file that is wrong, or -1
    bool wantBad;
  };
  const earlierCase cases[] = {
      {"every chunk done", &packFile, 64, -1, false},
      {"every chunk done, one byte wrong", &packFile, 64, 31337, true},
      {"half done", &packFile, 32, -1, false},
      {"half done, a wrong byte in that half", &packFile, 32, 5, true},
      {"half done, a wrong byte in the other half", &packFile, 32, 40000, false},
      {"one chunk done", &one, 1, -1, false},
      {"one chunk done, one byte wrong", &one, 1, 699, true},
  };
  for (const earlierCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    updater u = make(1);
    const std::string stage = versionStagingDir(u.layout, "1");
    platform::TryRemoveAll(stage);
    const File& f = *c.f;
    const std::string want = f.Path == packFile.Path ? pack : files[1].bytes;
    std::string bytes = want;
    if (c.damage >= 0) bytes[static_cast<size_t>(c.damage)] ^= 1;
    std::string log;
    int64_t doneBytes = 0;
    for (int i = 0; i < c.done; ++i) {
      log += fmt::format("{}\t{}\n", destRel(f), i);
      doneBytes += f.Chunks[static_cast<size_t>(i)].N;
    }
    testenv::WriteTree(stage, {{destRel(f), bytes}, {std::string(kProgressLogName), log}});
    u.prog.loadProgress(stage);

    Status st = buildAll(u, base::Context(), "1", "bin/game.sh", stage, {}, {f});
    ASSERT_TRUE(st) << st.error().message;
    u.prog.closeProgress();
    EXPECT_EQ(u.readBack.load(), doneBytes) << "only the earlier run's chunks are read back";
    EXPECT_EQ(objectRequests().size(), f.Chunks.size() - static_cast<size_t>(c.done));
    const std::vector<File> bad = verifyAll(u, "1", {f});
    EXPECT_EQ(bad.size(), c.wantBad ? 1u : 0u);
    EXPECT_EQ(u.readBack.load(), doneBytes) << "verification reads nothing more";
    if (!c.wantBad) {
      EXPECT_EQ(stagedBytes(u, f), want);
    }
  }
}

// A manifest whose whole-file digest disagrees with its chunks is caught, for a file of one chunk
// (whose digest the build takes from the chunk's hash) as for a file of many.
TEST_F(BuildTest, WrongFileDigestIsCaught) {
  testenv::Release r = testenv::MakeRelease("1", "bin/game.sh", files, kChunk);
  r.manifest.Files[0].SHA256 = Hex("not the pack");
  r.manifest.Files[1].SHA256 = Hex("not the one");
  r.manifestBytes = EncodeManifest(r.manifest);
  testenv::Publish(server, r);
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    updater u = make(workers);
    const std::string stage = versionStagingDir(u.layout, "1");
    platform::TryRemoveAll(stage);
    u.prog.loadProgress(stage);
    Status st = buildAll(u, base::Context(), "1", "bin/game.sh", stage, {}, r.manifest.Files);
    ASSERT_TRUE(st) << st.error().message;
    u.prog.closeProgress();
    std::vector<std::string> bad;
    for (const File& f : verifyAll(u, "1", r.manifest.Files)) bad.emplace_back(f.Path);
    EXPECT_EQ(bad, (std::vector<std::string>{"data/pack.pak", "data/one.bin"}));
  }
}

// Local copies are checked before they are written and count into the digest from memory.
TEST_F(BuildTest, LocalCopiesAreDigestedFromMemory) {
  const testenv::Release r = testenv::MakeRelease("1", "bin/game.sh", files, kChunk);
  testenv::Publish(server, r);
  updater u = make(1);
  // An installed file holding the pack's bytes, except for one damaged chunk (the 8th).
  std::string installed = pack;
  installed[7 * kChunk + 3] ^= 1;
  const std::string old = platform::Join({u.layout.game, "old.pak"});
  testenv::WriteTree(u.layout.game, {{"old.pak", installed}});
  std::unordered_map<Hash, source> sources;
  const File& packFile = r.manifest.Files[0];
  for (size_t i = 0; i < packFile.Chunks.size(); ++i) {
    sources[packFile.Chunks[i].H] = source{old, static_cast<int64_t>(i) * kChunk};
  }
  const std::string stage = versionStagingDir(u.layout, "1");
  u.prog.loadProgress(stage);
  Status st = buildAll(u, base::Context(), "1", "bin/game.sh", stage, sources, {packFile});
  ASSERT_TRUE(st) << st.error().message;
  u.prog.closeProgress();
  EXPECT_EQ(objectRequests(), std::vector<std::string>{ObjectKey(packFile.Chunks[7].H)});
  EXPECT_EQ(u.reused.load(), 63 * kChunk);
  EXPECT_EQ(u.readBack.load(), 0);
  EXPECT_TRUE(verifyAll(u, "1", {packFile}).empty());
  EXPECT_EQ(stagedBytes(u, packFile), pack);
}

}  // namespace
}  // namespace patch
