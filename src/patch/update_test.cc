#include "patch/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/compress.h"
#include "base/crypto.h"
#include "patch/delta_apply.h"
#include "patch/layout.h"
#include "patch/part_file.h"
#include "patch/progress_log.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/patches.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/system.h"
#include "testing/temp_dir.h"
#include "testing/update_fixture.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testenv::GameFile;
using testenv::Tree;
using testenv::UpdateTest;

TEST_F(UpdateTest, FreshInstall) {
  const testenv::Release r = publish("1", v1Files);
  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->From, "");
  EXPECT_EQ(got->To, "1");
  EXPECT_FALSE(got->UpToDate);
  EXPECT_EQ(got->FilesChanged, 4);
  EXPECT_EQ(got->FilesRemoved, 0);
  EXPECT_EQ(got->PlanTotalBytes, 19 + 16 + 3);
  int64_t objectBytes = 0;
  for (const auto& [key, bytes] : r.objects) objectBytes += static_cast<int64_t>(bytes.size());
  EXPECT_EQ(got->Downloaded, objectBytes);
  EXPECT_EQ(got->Reused, 0);
  EXPECT_FALSE(got->SelfUpdated);
  EXPECT_EQ(installed(), (Tree{{"game/bin/game.sh", "#!/bin/sh\necho one\n"},
                               {"game/data/a.pak", "AAAABBBBCCCCDDDD"},
                               {"game/data/old/gone.txt", "bye"},
                               {"game/empty", ""}}));
  EXPECT_EQ(installedManifest(), r.manifestBytes);
  // Where files have permission bits.
  if (const auto mode = testenv::ModeBits(root.path() + "/game/bin/game.sh")) {
    EXPECT_EQ(*mode, 0755u) << "the launch file is executable";
  }
  if (const auto mode = testenv::ModeBits(root.path() + "/game/data/a.pak")) {
    EXPECT_EQ(*mode, 0644u);
  }
  expectNoLeftovers();
}

TEST_F(UpdateTest, DeltaDownloadsOnlyMissingChunksAndRemovesDroppedFiles) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  server.ClearRequests();
  const testenv::Release r2 = publish("2", v2Files);

  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->From, "1");
  EXPECT_EQ(got->To, "2");
  EXPECT_EQ(got->FilesChanged, 2);
  EXPECT_EQ(got->FilesRemoved, 1);
  // a.pak keeps AAAA, CCCC and DDDD; new.txt reuses BBBB from the old a.pak.
  EXPECT_EQ(objectRequests(), (std::set<std::string>{ObjectKey(Hex("XXXX")), ObjectKey(Hex("EEEE")),
                                                     ObjectKey(Hex("fres")), ObjectKey(Hex("h"))}));
  EXPECT_EQ(got->Downloaded, 4 + 4 + 4 + 1);
  EXPECT_EQ(got->Reused, 4 * 4);
  EXPECT_EQ(installed(), (Tree{{"game/bin/game.sh", "#!/bin/sh\necho one\n"},
                               {"game/data/a.pak", "AAAAXXXXCCCCDDDDEEEE"},
                               {"game/data/new.txt", "BBBBfresh"},
                               {"game/empty", ""}}));
  EXPECT_FALSE(fs::exists(root.path() + "/game/data/old")) << "emptied folder pruned";
  EXPECT_EQ(installedManifest(), r2.manifestBytes);
  expectNoLeftovers();
}

// A release whose chunks that zstd shrinks by a tenth or more also have compressed objects,
// recorded in the manifest.
testenv::Release withCompressedObjects(testenv::Release r) {
  for (File& f : r.manifest.Files) {
    for (Chunk& c : f.Chunks) {
      const std::string z = base::Compress(r.objects.at(ObjectKey(c.H)), 3).value();
      if (z.size() * 10 > static_cast<size_t>(c.N) * 9) continue;
      c.Z = static_cast<int64_t>(z.size());
      r.objects[ZObjectKey(c.H)] = z;
    }
  }
  r.manifestBytes = EncodeManifest(r.manifest);
  return r;
}

// The launcher downloads the compressed objects the manifest offers and the raw ones of the other
// chunks, and installs the same files; a damaged compressed object is fetched again.
TEST_F(UpdateTest, CompressedObjectsAreDownloadedInstead) {
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "entity " + std::to_string(i % 13) + " = on\n";
  std::mt19937 gen(3);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  const std::vector<GameFile> files = {
      {"bin/game.sh", "#!/bin/sh\n"}, {"data/levels.txt", text}, {"data/noise.bin", noise}};
  const testenv::Release r =
      withCompressedObjects(testenv::MakeRelease("1", "bin/game.sh", files, 4096));
  std::set<std::string> want;
  int64_t bytes = 0;
  for (const File& f : r.manifest.Files) {
    for (const Chunk& c : f.Chunks) {
      want.insert(c.Compressed() ? ZObjectKey(c.H) : ObjectKey(c.H));
    }
  }
  std::set<std::string> seen;
  for (const File& f : r.manifest.Files) {
    for (const Chunk& c : f.Chunks) {
      if (seen.insert(c.H.Text()).second) bytes += c.Fetched();
    }
  }
  ASSERT_GE(std::count_if(want.begin(), want.end(),
                          [](const std::string& k) { return k.ends_with(".zst"); }),
            5);
  ASSERT_LT(bytes, static_cast<int64_t>(text.size() / 4 + noise.size() + 10));
  testenv::Publish(server, r);
  // The first compressed object arrives damaged once.
  const std::string firstZ = *std::find_if(
      want.begin(), want.end(), [](const std::string& k) { return k.ends_with(".zst"); });
  server.Script(firstZ, {testenv::Fault{.corrupt = true}});

  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(objectRequests(), want);
  const std::vector<std::string> requests = objectRequestList();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), firstZ), 2);
  const auto damaged = static_cast<int64_t>(r.objects.at(firstZ).size());
  EXPECT_EQ(got->Downloaded, bytes + damaged);
  EXPECT_EQ(installed(), (Tree{{"game/bin/game.sh", "#!/bin/sh\n"},
                               {"game/data/levels.txt", text},
                               {"game/data/noise.bin", noise}}));
  EXPECT_EQ(installedManifest(), r.manifestBytes);
  expectNoLeftovers();
}

TEST_F(UpdateTest, UpToDateAndSameContentUnderNewVersion) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  const auto before = fs::last_write_time(root.path() + "/state/installed.json");
  server.ClearRequests();

  auto same = run();
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->UpToDate);
  EXPECT_EQ(same->From, "1");
  EXPECT_EQ(same->To, "1");
  EXPECT_EQ(same->FilesChanged + same->FilesRemoved, 0);
  EXPECT_EQ(same->Downloaded + same->Reused + same->PlanTotalBytes, 0);
  EXPECT_TRUE(objectRequests().empty());
  EXPECT_EQ(fs::last_write_time(root.path() + "/state/installed.json"), before);

  const testenv::Release r1b = publish("1b", v1Files);
  auto renamed = run();
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->UpToDate);
  EXPECT_EQ(renamed->From, "1");
  EXPECT_EQ(renamed->To, "1b");
  EXPECT_EQ(installedManifest(), r1b.manifestBytes);
  EXPECT_FALSE(fs::exists(root.path() + "/state/staging"));
}

TEST_F(UpdateTest, ATricklingServerCannotHoldBackAnInstalledGame) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  const testenv::Release r2 = publish("2", v2Files);
  const Tree before = installed();
  // One byte every 100 ms re-arms the stall watchdog each time: without a deadline each of
  // these would take minutes and then succeed.
  const testenv::Fault trickle{.pace = 100ms, .paceBytes = 1};
  for (const std::string& key : {std::string("channels/stable.json"), ManifestKey("2")}) {
    server.Script(key, std::vector<testenv::Fault>(10, trickle));
    Options o = options();
    o.CheckDeadline = 1s;
    auto got = run(std::move(o));
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().message,
              "download " + key + ": the server is too slow (not complete within the 1 s allowed)");
    EXPECT_EQ(installed(), before) << key;
    server.Script(key, {});
  }
}

TEST_F(UpdateTest, WithNothingInstalledTheCheckWaitsForASlowServer) {
  publish("1", v1Files);
  server.Script("channels/stable.json", {testenv::Fault{.pace = 10ms, .paceBytes = 1}});
  Options o = options();
  o.CheckDeadline = 100ms;  // a version installed could not wait this long for the pointer
  auto got = run(std::move(o));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->To, "1");
}

TEST_F(UpdateTest, StagedFileThatFailsVerificationIsRebuiltOnce) {
  const testenv::Release r = publish("1", v1Files);
  // A staged copy of the right length with every chunk logged as done, but wrong bytes.
  const std::string stage = root.path() + "/state/staging/1";
  testenv::WriteTree(stage, {{"game/data/a.pak", std::string(16, 'z')},
                             {"progress.log",
                              "game/data/a.pak\t0\ngame/data/a.pak\t1\n"
                              "game/data/a.pak\t2\ngame/data/a.pak\t3\n"}});
  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(logs, std::vector<std::string>{"data/a.pak did not verify, rebuilding it"});
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
}

TEST_F(UpdateTest, FileThatFailsVerificationTwiceInstallsNothing) {
  testenv::Release r = testenv::MakeRelease("1", "bin/game.sh", v1Files);
  r.manifest.Files[1].SHA256 = Hex("something else");  // chunks right, whole-file digest wrong
  r.manifestBytes = EncodeManifest(r.manifest);
  testenv::Publish(server, r);
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "data/a.pak failed its hash check twice; nothing was installed");
  EXPECT_EQ(installed(), Tree{});
  EXPECT_FALSE(fs::exists(root.path() + "/state/journal.json"));
  EXPECT_TRUE(fs::exists(root.path() + "/state/staging/1"));
}

TEST_F(UpdateTest, CancelledBuildResumesWithoutRefetchingLoggedChunks) {
  const testenv::Release r = publish("1", v1Files);
  // The last chunk of a.pak waits at the server until the run is cancelled.
  const std::string held = ObjectKey(Hex("DDDD"));
  server.Script(held, {testenv::Fault{.holdHead = true}});
  base::Context ctx;
  Options o = options();
  o.Workers = 1;  // strictly in order: everything before the held chunk is done first
  o.Downloads = 1;
  std::jthread canceller([&] {
    ASSERT_TRUE(server.WaitForRequests(1 + 1 + 6, 10s));  // pointer, manifest, 6 chunks
    while (server.RequestsFor(held).empty()) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  auto cancelled = Update(ctx, o);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCancelled)) << cancelled.error().message;
  EXPECT_EQ(installed(), Tree{});
  EXPECT_TRUE(fs::exists(root.path() + "/state/staging/1/progress.log"));
  server.Release();

  const std::set<std::string> before = objectRequests();
  server.ClearRequests();
  auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error().message;
  for (const std::string& key : objectRequests()) {
    EXPECT_FALSE(before.contains(key) && key != held) << key << " fetched twice";
  }
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  expectNoLeftovers();
}

// A run cancelled in the middle of a chunk keeps the bytes that arrived, of the raw or the
// compressed object; the next run asks for the rest of that object only, and for nothing the
// first run finished, so the two runs together download every object exactly once.
TEST_F(UpdateTest, InterruptedChunkResumesAtTheByte) {
  std::string pattern(30000, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + i / 251);
  std::mt19937 gen(5);
  std::string text;
  while (text.size() < 30000) text += fmt::format("entity {} = {}\n", gen() % 1000, gen() % 1000);
  text.resize(30000);
  const struct {
    const char* name;
    std::string pack;
    bool compressed;
    int64_t paceBytes;
  } cases[] = {{"raw", pattern, false, 500}, {"compressed", text, true, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    // Each case installs afresh.
    platform::TryRemoveAll(root.path() + "/game");
    platform::TryRemoveAll(root.path() + "/state");
    testenv::Release r = testenv::MakeRelease(
        "1", "bin/game.sh", {{"bin/game.sh", "#!/bin/sh\n"}, {"data/a.pak", c.pack}}, 10000);
    if (c.compressed) r = withCompressedObjects(std::move(r));
    testenv::Publish(server, r);
    const Chunk& slowChunk = r.manifest.Files[1].Chunks[1];
    ASSERT_EQ(slowChunk.Compressed(), c.compressed);
    const std::string slow = c.compressed ? ZObjectKey(slowChunk.H) : ObjectKey(slowChunk.H);
    server.Script(slow, {testenv::Fault{.pace = 20ms, .paceBytes = c.paceBytes}});
    base::Context ctx;
    Options o = options();
    o.Workers = 1;  // strictly in order: the chunks before the slow one are done, none after it
    o.Downloads = 1;
    std::jthread canceller([&] {
      while (server.RequestsFor(slow).empty()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(150ms);
      ctx.Cancel();
    });
    auto cancelled = Update(ctx, o);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCancelled)) << cancelled.error().message;
    const std::string partName = slowChunk.H.Text() + (c.compressed ? ".zst.part" : ".part");
    const auto part = platform::ReadFile(root.path() + "/state/parts/" + partName);
    ASSERT_TRUE(part) << "the bytes that arrived are kept";
    const auto arrived = static_cast<int64_t>(part->size());
    ASSERT_GT(arrived, 0);
    ASSERT_LT(arrived, static_cast<int64_t>(r.objects.at(slow).size()));
    EXPECT_EQ(*part, r.objects.at(slow).substr(0, static_cast<size_t>(arrived)));
    int64_t first = arrived;
    const std::set<std::string> before = objectRequests();
    for (const std::string& key : before) {
      if (key != slow) first += static_cast<int64_t>(r.objects.at(key).size());
    }

    server.ClearRequests();
    server.Script(slow, {});
    auto resumed = run(o);
    ASSERT_TRUE(resumed) << resumed.error().message;
    int64_t all = 0;
    for (const std::string& key : objectRequests()) {
      EXPECT_FALSE(before.contains(key) && key != slow) << key << " fetched twice";
      if (!before.contains(key)) all += static_cast<int64_t>(r.objects.at(key).size());
    }
    std::vector<std::string> slowRanges;
    for (const auto& req : server.RequestsFor(slow)) slowRanges.push_back(req.range);
    EXPECT_EQ(slowRanges, std::vector<std::string>{fmt::format("bytes={}-", arrived)});
    const int64_t rest = static_cast<int64_t>(r.objects.at(slow).size()) - arrived;
    EXPECT_EQ(resumed->Downloaded, all + rest);
    EXPECT_EQ(installed()["game/data/a.pak"], c.pack);
    expectNoLeftovers();
  }
}

// A chunk that the store serves damaged on every request is never written, and nothing is
// installed.
TEST_F(UpdateTest, ChunkServedDamagedIsNeverInstalled) {
  const testenv::Release r = publish("1", v1Files);
  server.Script(ObjectKey(Hex("CCCC")), std::vector<testenv::Fault>(3, {.corrupt = true}));
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            fmt::format("download chunk {0}: chunk {0} arrived damaged (SHA-256 does not match)",
                        Hex("CCCC").substr(0, 12)));
  EXPECT_EQ(installed(), Tree{});
  EXPECT_FALSE(fs::exists(root.path() + "/state/installed.json"));
  const auto staged = platform::ReadFile(root.path() + "/state/staging/1/game/data/a.pak");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->substr(8, 4), std::string(4, '\0')) << "the damaged bytes were not written";
}

TEST_F(UpdateTest, FailedCommitStepPutsThePreviousVersionBack) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  const Tree v1 = installed();
  publish("2", v2Files);
  for (int failAt : {0, 2}) {
    Options o = options();
    o.BeforeOp = [failAt](int i) -> base::Status {
      if (i == failAt) return base::Fail("injected at {}", i);
      return {};
    };
    auto got = run(o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              fmt::format("injected at {}; the previous version was put back", failAt));
    EXPECT_EQ(installed(), v1);
    EXPECT_FALSE(fs::exists(root.path() + "/state/journal.json"));
  }
  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAAXXXXCCCCDDDDEEEE");
}

TEST_F(UpdateTest, VerifyRepairsSameSizeDamage) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  testenv::WriteTree(root.path(), {{"game/data/a.pak", "AAAABBBBCCCCDDDx"}});

  auto plain = run();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->UpToDate) << "without verify the size is trusted";

  Options o = options();
  o.Verify = true;
  server.ClearRequests();
  auto repaired = run(o);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_FALSE(repaired->UpToDate);
  EXPECT_EQ(repaired->FilesChanged, 1);
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  // The damaged file's chunks that still hash right are copied; only the broken one is fetched.
  EXPECT_EQ(objectRequestList(), (std::vector<std::string>{ObjectKey(Hex("DDDD"))}));
  EXPECT_EQ(repaired->Downloaded, 4);
  EXPECT_EQ(repaired->Reused, 12);
}

// Names Windows cannot hold, a file beside a folder of its name, and paths longer than the system
// takes, stop the update before anything is written; the installed release stays as it was.
TEST_F(UpdateTest, NamesTheSystemCannotHoldAreRefusedBeforeAnythingIsWritten) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  const Tree before = installed();
  const std::string manifestBefore = installedManifest();
  server.ClearRequests();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"data/CON", R"(file "data/CON": reserved device name)"},
      {"nul.txt", R"(file "nul.txt": reserved device name)"},
      {"Com1.tar.gz/x", R"(file "Com1.tar.gz/x": reserved device name)"},
      {"data/nul.txt", R"(file "data/nul.txt": reserved device name)"},
      // NTFS cannot hold a file beside a folder of its name in another case.
      {"Data", R"(file "Data" has the name of the folder that holds file "data/a.pak" )"
               "(Windows paths ignore case)"},
      {"bin/game.sh/x", R"(file "bin/game.sh" has the name of the folder that holds file )"
                        R"("bin/game.sh/x" (Windows paths ignore case))"},
      {"data/" + std::string(256, 'n'), "file \"data/" + std::string(256, 'n') +
                                            "\": segment longer than 255 " +
                                            (platform::kWindowsPaths ? "characters" : "bytes")},
  };
  int version = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<GameFile> files = v2Files;
    files.push_back({c.path, "device"});
    publish(std::to_string(version++), files);
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(installed(), before);
    EXPECT_EQ(installedManifest(), manifestBefore);
    EXPECT_TRUE(objectRequests().empty()) << "nothing downloaded";
    expectNoLeftovers();
  }
}

TEST_F(UpdateTest, SelfUpdateAndUnreadableInstalledManifest) {
  testenv::WriteTree(root.path(),
                     {{"state/installed.json", "{not json"}, {"RoDizudizi.exe", "old launcher"}});
  std::vector<GameFile> files = v1Files;
  files.push_back({"RoDizudizi.exe", "new launcher", true});
  publish("1", files);
  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0].starts_with("installed manifest unreadable (manifest: ")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with("), treating the game as not installed")) << logs[0];
  EXPECT_TRUE(got->SelfUpdated);
  EXPECT_EQ(got->From, "");
  EXPECT_EQ(installed()["RoDizudizi.exe"], "new launcher");
  if (const auto mode = testenv::ModeBits(root.path() + "/RoDizudizi.exe")) {
    EXPECT_EQ(*mode, 0755u);
  }
}

TEST_F(UpdateTest, ProgressReportsReachTheTotal) {
  publish("1", v1Files);
  Options o = options();
  std::mutex mu;
  std::vector<Progress> reports;
  o.Progress = [&](const Progress& p) {
    std::lock_guard lock(mu);
    reports.push_back(p);
  };
  ASSERT_TRUE(run(o));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().Phase, Phase::kCheck);
  EXPECT_EQ(reports.back().Phase, Phase::kInstall);
  int64_t maxDone = 0;
  bool verified = false;
  for (const Progress& p : reports) {
    maxDone = std::max(maxDone, p.Done);
    verified = verified || p.Phase == Phase::kVerify;
    if (p.Phase == Phase::kDownload && p.Total > 0) {
      EXPECT_EQ(p.Total, 38);
    }
  }
  EXPECT_EQ(maxDone, 38);
  EXPECT_TRUE(verified);
}

// Every use of a chunk after the first is copied from where the run wrote it: one request per
// distinct chunk, however often the release repeats it.
TEST_F(UpdateTest, SharedChunksAreDownloadedOncePerRun) {
  std::vector<GameFile> files;
  for (int i = 0; i < 40; ++i) {
    std::string bytes;
    for (int k = 0; k < 10; ++k) bytes += "PADD";
    files.push_back({fmt::format("data/{:02}.pak", i), bytes + fmt::format("{:04}", i)});
  }
  files.push_back({"bin/game.sh", "PADDPADD"});
  const testenv::Release r = publish("1", files);

  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> requested = objectRequestList();
  std::sort(requested.begin(), requested.end());
  std::vector<std::string> distinct;
  for (const auto& [key, bytes] : r.objects) distinct.push_back(key);
  EXPECT_EQ(requested, distinct) << "each chunk requested exactly once";
  EXPECT_EQ(distinct.size(), 41u);
  EXPECT_EQ(got->Downloaded, 41 * 4);
  EXPECT_EQ(got->Reused, (40 * 11 + 2) * 4 - 41 * 4);
  EXPECT_EQ(installed()["game/data/17.pak"], files[17].bytes);
  EXPECT_EQ(installed()["game/bin/game.sh"], "PADDPADD");
  expectNoLeftovers();
}

// A file's digest is one hash stream: the largest files are built first, so that the longest
// stream does not start last. Smaller files keep their order.
TEST_F(UpdateTest, LargestFilesAreBuiltFirst) {
  publish("1", {{"a.txt", "aaaa"},
                {"big.pak", "BBBBbbbbCCCC"},
                {"bin/game.sh", "#!/bin"},
                {"mid.pak", "MMMMmmmm"}});
  Options o = options();
  o.Workers = 1;  // one task: the requests come in build order
  o.Downloads = 1;
  auto got = run(o);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> want;
  for (const char* bytes : {"BBBB", "bbbb", "CCCC", "MMMM", "mmmm", "#!/b", "in", "aaaa"}) {
    want.push_back(ObjectKey(Hex(bytes)));
  }
  EXPECT_EQ(objectRequestList(), want);
}

TEST_F(UpdateTest, RateLimitPacesChunkDownloads) {
  std::string big(256 << 10, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  const testenv::Release r = testenv::MakeRelease(
      "1", "bin/game.sh", {{"bin/game.sh", "#!/bin/sh\n"}, {"data/big", big}}, 16 << 10);
  testenv::Publish(server, r);

  Options o = options();
  o.MaxRate = 1 << 20;
  const auto start = std::chrono::steady_clock::now();
  auto got = run(std::move(o));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Downloaded, (256 << 10) + 10);
  EXPECT_EQ(installed()["game/data/big"], big);
  // A quarter of a second of bytes at the rate, less the 0.1 s burst the limit allows; unlimited,
  // this takes a few milliseconds on loopback.
  EXPECT_GE(took, 140ms);
}

// Releases of one-chunk files, and what a run must show for them: every chunk's answer sent once
// (refused requests aside) and counted once.
class ManyChunksTest : public UpdateTest {
 protected:
  testenv::Release publishMany(int n) {
    std::vector<GameFile> files;
    for (int i = 0; i < n; ++i) {
      files.push_back({fmt::format("data/{:02}.pak", i), fmt::format("{:04}", i)});
    }
    files.push_back({"bin/game.sh", "run!"});
    return publish("1", files);
  }
  void expectEachChunkOnce(const testenv::Release& r, const UpdateResult& got) {
    std::map<std::string, int> answered;
    for (const testenv::Request& q : server.Requests()) {
      if (q.key.starts_with("objects/") && !q.crowded) ++answered[q.key];
    }
    int64_t bytes = 0;
    for (const auto& [key, data] : r.objects) {
      EXPECT_EQ(answered[key], 1) << key;
      bytes += static_cast<int64_t>(data.size());
    }
    EXPECT_EQ(answered.size(), r.objects.size());
    EXPECT_EQ(got.Downloaded, bytes);
    EXPECT_EQ(installed()["game/data/07.pak"], "0007");
    expectNoLeftovers();
  }
};

// Downloads do not queue behind the build's workers: while one request waits at a slow server,
// the others go on, even with a single worker.
TEST_F(ManyChunksTest, ASlowAnswerDoesNotHoldBackTheOthers) {
  const testenv::Release r = publishMany(20);
  const std::string slow = ObjectKey(Hex("0000"));
  server.Script(slow, {testenv::Fault{.holdHead = true}});
  Options o = options();
  o.Workers = 1;
  std::jthread releaser([&] {
    // pointer, manifest and every chunk: the held one first, all the others while it waits.
    EXPECT_TRUE(server.WaitForRequests(2 + r.objects.size(), 10s));
    server.Release();
  });
  auto got = run(o);
  releaser.join();
  ASSERT_TRUE(got) << got.error().message;
  expectEachChunkOnce(r, *got);
}

// A server that takes only a few requests at once and refuses the rest (a status, or a
// connection that ends before the body): the run falls back to fewer requests and finishes, and
// nothing is transferred twice.
TEST_F(ManyChunksTest, AnOverloadedServerGetsFewerRequests) {
  struct crowdCase {
    std::string name;
    testenv::Fault over;
  };
  const crowdCase cases[] = {
      {"503 with Retry-After", testenv::Fault{.status = 503, .retryAfter = "1"}},
      {"429", testenv::Fault{.status = 429}},
      {"connection reset", testenv::Fault{.cutAfter = 0}},
  };
  for (const crowdCase& c : cases) {
    SCOPED_TRACE(c.name);
    root = testenv::TempDir();  // a fresh install each time
    Options o = options();
    o.Retries = 5;
    o.Downloads = 8;
    const testenv::Release r = publishMany(40);
    server.Crowd(2, c.over, 30ms);
    server.ClearRequests();
    auto got = run(o);
    server.Crowd(0, {}, 0ms);
    ASSERT_TRUE(got) << got.error().message;
    size_t refused = 0;
    for (const testenv::Request& q : server.Requests()) refused += q.crowded ? 1 : 0;
    EXPECT_GT(refused, 0u) << "the server never refused: nothing was tested";
    expectEachChunkOnce(r, *got);
  }
}

// A run that stopped after writing a shared chunk leaves it in its staged file; the next run
// copies it from there instead of downloading it, and a staged copy found damaged is no source.
TEST_F(UpdateTest, SharedChunkOfAnInterruptedRunIsCopiedFromItsStagedFile) {
  // Built largest first: a.bin, c.bin, bin/game.sh, b.bin.
  const std::vector<GameFile> files{{"a.bin", "PADDPADDaaaa"},
                                    {"c.bin", "cccceeeeeee"},
                                    {"b.bin", "bbbbPADD"},
                                    {"bin/game.sh", "#!/bin/sh\n"}};
  struct resumeCase {
    std::string name;
    bool damageStaged;                   // a.bin's staged PADD broken between the runs
    std::vector<std::string> wantAgain;  // chunks the second run requests, sorted
    std::vector<std::string> wantLogs;
  };
  const resumeCase cases[] = {
      {"staged copy intact", false, {"#!/b", "bbbb", "cccc", "eeee", "eee", "in/s", "h\n"}, {}},
      {"staged copy damaged",
       true,
       {"#!/b", "PADD", "aaaa", "bbbb", "cccc", "eeee", "eee", "in/s", "h\n"},
       {"a.bin did not verify, rebuilding it"}}};
  for (const resumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir fresh;
    Options o = options();
    o.Root = fresh.path();
    o.Workers = 1;  // strictly in order: a.bin is done before c.bin fails, b.bin never starts
    o.Downloads = 1;
    publish("1", files);
    server.Script(ObjectKey(Hex("cccc")), {testenv::Fault{.status = 404}});
    server.ClearRequests();
    auto failed = run(o);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              fmt::format("download chunk {}: {}: 404 Not Found", Hex("cccc").substr(0, 12),
                          ObjectKey(Hex("cccc"))));
    EXPECT_EQ(objectRequestList(),
              (std::vector<std::string>{ObjectKey(Hex("PADD")), ObjectKey(Hex("aaaa")),
                                        ObjectKey(Hex("cccc"))}));
    if (c.damageStaged) {
      testenv::WriteTree(fresh.path() + "/state/staging/1/game", {{"a.bin", "XXXXPADDaaaa"}});
    }

    server.ClearRequests();
    logs.clear();
    auto got = run(o);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> again = objectRequestList();
    std::sort(again.begin(), again.end());
    std::vector<std::string> want;
    for (const std::string& bytes : c.wantAgain) want.push_back(ObjectKey(Hex(bytes)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(again, want);
    EXPECT_EQ(logs, c.wantLogs);
    const Tree tree = testenv::ReadTree(fresh.path() + "/game");
    EXPECT_EQ(tree, (Tree{{"a.bin", "PADDPADDaaaa"},
                          {"b.bin", "bbbbPADD"},
                          {"c.bin", "cccceeeeeee"},
                          {"bin/game.sh", "#!/bin/sh\n"}}));
  }
}

// The attacks on updaters that signed channel pointers stop: each one, as a store or mirror under
// an attacker's control would play it, against a launcher with the right public key.
class SignedChannelTest : public UpdateTest {
 protected:
  Options signedOptions() {
    Options o = options();
    o.PubKey = base::Ed25519PublicKey(key).value();
    return o;
  }
  // Publishes the release on channel with a signed pointer, and gives the pointer back.
  testenv::SignedPointer publishSigned(const testenv::Release& r, std::string_view channel,
                                       int64_t sequence,
                                       std::chrono::system_clock::duration validFor) {
    testenv::Publish(server, r, channel, key);
    const testenv::SignedPointer p = testenv::SignPointer(
        r, channel, sequence,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + validFor), key);
    testenv::PutPointer(server, channel, p);
    return p;
  }
  testenv::Release release(std::string version, const std::vector<GameFile>& files) {
    return testenv::MakeRelease(std::move(version), "bin/game.sh", files);
  }

  const std::string key = base::Ed25519NewPrivateKey().value();
  const std::chrono::days month{30};
};

TEST_F(SignedChannelTest, RollbackToAnOlderSignedReleaseIsRefused) {
  const testenv::Release r1 = release("1", v1Files);
  const testenv::SignedPointer p1 = publishSigned(r1, "stable", 1, month);
  ASSERT_TRUE(run(signedOptions()));
  publishSigned(release("2", v2Files), "stable", 2, month);
  auto got = run(signedOptions());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->To, "2");
  const Tree v2 = installed();

  // The attacker puts back the pointer (and its genuine signature) that named release 1.
  testenv::PutPointer(server, "stable", p1);
  got = run(signedOptions());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the release channel went back from 2 to 1; refusing it");
  EXPECT_EQ(installed(), v2);

  // A publisher who wants players back on release 1 promotes it: a new, higher sequence.
  publishSigned(r1, "stable", 3, month);
  got = run(signedOptions());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->From, "2");
  EXPECT_EQ(got->To, "1");
}

TEST_F(SignedChannelTest, AFrozenChannelIsRefusedOnceItsSignatureHasExpired) {
  const testenv::Release r1 = release("1", v1Files);
  publishSigned(r1, "stable", 1, month);
  ASSERT_TRUE(run(signedOptions()));
  const Tree v1 = installed();
  // Release 2 is out, but the mirror keeps serving the pointer of a month ago, whose signature
  // ran out two days ago.
  publishSigned(release("2", v2Files), "stable", 2, month);
  testenv::PutPointer(
      server, "stable",
      testenv::SignPointer(r1, "stable", 1,
                           std::chrono::floor<std::chrono::seconds>(
                               std::chrono::system_clock::now() - std::chrono::days(2)),
                           key));
  auto got = run(signedOptions());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("the signature of channel stable has expired ("))
      << got.error().message;
  EXPECT_TRUE(got.error().message.ends_with("); the store is stale or frozen"))
      << got.error().message;
  EXPECT_EQ(installed(), v1);
}

TEST_F(SignedChannelTest, AReleaseOfAnotherChannelIsRefused) {
  publishSigned(release("1", v1Files), "stable", 7, month);
  ASSERT_TRUE(run(signedOptions()));
  const Tree v1 = installed();
  const testenv::Release beta = release("2-beta", v2Files);
  const testenv::SignedPointer betaPointer = publishSigned(beta, "beta", 1, month);

  struct attack {
    std::string name;
    std::string pointer;
    std::optional<std::string> signature;
    std::string want;
  };
  const attack attacks[] = {
      {"beta's signed pointer served as stable's", betaPointer.pointer, betaPointer.signature,
       "channel stable: the pointer was signed for channel \"beta\"; refusing it"},
      {"stable's pointer rewritten to name the beta release", testenv::PointerOf(beta),
       std::nullopt, "channel stable is no longer signed; refusing it"},
  };
  for (const attack& a : attacks) {
    server.Put(ChannelKey("stable"), a.pointer);
    if (a.signature) {
      server.Put(ChannelSigKey("stable"), *a.signature);
    } else {
      server.Remove(ChannelSigKey("stable"));
    }
    auto got = run(signedOptions());
    ASSERT_FALSE(got) << a.name;
    EXPECT_EQ(got.error().message, a.want) << a.name;
    EXPECT_EQ(installed(), v1) << a.name;
  }
  // Rewritten, with stable's own signature file left in place.
  server.Put(ChannelKey("stable"), testenv::PointerOf(beta));
  server.Put(
      ChannelSigKey("stable"),
      testenv::SignPointer(
          release("1", v1Files), "stable", 7,
          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + month), key)
          .signature);
  auto got = run(signedOptions());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the signature of channel stable is not valid; refusing it");
  EXPECT_EQ(installed(), v1);
}

// A release pair in which data/big.pak is rebuilt: v2's file starts with new bytes and then holds
// v1's, so that no chunk of it is in v1, and a patch of it is far smaller than its chunks.
class PatchUpdateTest : public UpdateTest {
 protected:
  using Release = testenv::Release;
  static constexpr int64_t kChunk = 1024;

  Release v1() const {
    return testenv::MakeRelease("1", "bin/game.sh",
                                {{"bin/game.sh", "#!/bin/sh\n"}, {kPak, oldPak}}, kChunk);
  }
  // v2, listing patch (under listed, by default its own hash) for data/big.pak.
  Release v2(const std::string& patch, std::string listed = "") const {
    Release r = testenv::MakeRelease("2", "bin/game.sh",
                                     {{"bin/game.sh", "#!/bin/sh\n"}, {kPak, newPak}}, kChunk);
    testenv::AddPatch(r, kPak, oldPak, patch, std::move(listed));
    return r;
  }
  // Version 1 with pak as data/big.pak in chunks of chunk bytes, listing patch from nothing for
  // it, published to an empty install root and log.
  Release publishFromNothing(const std::string& pak, const std::string& patch, int64_t chunk) {
    startOver();
    Release r = testenv::MakeRelease("1", "bin/game.sh",
                                     {{"bin/game.sh", "#!/bin/sh\n"}, {kPak, pak}}, chunk);
    testenv::AddPatch(r, kPak, "", patch);
    testenv::Publish(server, r);
    return r;
  }
  // An empty install root and log, for the next case.
  void startOver() {
    platform::TryRemoveAll(root.path() + "/game");
    platform::TryRemoveAll(root.path() + "/state");
    logs.clear();
  }
  // The keys of the chunks of data/big.pak in r.
  static std::set<std::string> pakChunks(const Release& r) {
    std::set<std::string> keys;
    for (const Chunk& c : r.manifest.Files[1].Chunks) keys.insert(ObjectKey(c.H));
    return keys;
  }
  // A patch that makes head, then the old file's bytes.
  static std::string patchWithHead(const std::string& head, size_t oldBytes = 16384) {
    return testenv::PatchOf({{0, "", head}, {0, std::string(oldBytes, '\0'), ""}});
  }

  static constexpr const char* kPak = "data/big.pak";
  const std::string oldPak = testenv::RandomBytes(16384, 1);
  const std::string head = testenv::RandomBytes(20000, 2);
  const std::string newPak = head + oldPak;
  const std::string patch = patchWithHead(head);
};

TEST_F(PatchUpdateTest, FetchesThePatchInsteadOfTheChunks) {
  testenv::Publish(server, v1());
  ASSERT_TRUE(run());
  server.ClearRequests();
  const Release r = v2(patch);
  testenv::Publish(server, r);
  ASSERT_LT(DeltaCost(static_cast<int64_t>(patch.size())), static_cast<int64_t>(newPak.size()));

  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(objectRequests(), std::set<std::string>{ObjectKey(Hex(patch))});
  EXPECT_EQ(got->Downloaded, static_cast<int64_t>(patch.size()));
  EXPECT_EQ(got->FilesChanged, 1);
  EXPECT_EQ(installed()["game/data/big.pak"], newPak);
  EXPECT_EQ(installedManifest(), r.manifestBytes);
  expectNoLeftovers();
}

// Whatever goes wrong with a patch, the file is built from its chunks in the same run, and the
// patch's part file is gone.
TEST_F(PatchUpdateTest, AFailedPatchFallsBackToTheChunks) {
  std::string otherHead = head;
  otherHead[0] ^= 1;
  std::string damaged = patch;
  damaged[damaged.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string listed;  // the patch the manifest lists
    std::string served;  // what the store serves in its place; empty: the same
    bool damageInstalled = false;
    std::string why;  // in the log line
  } cases[] = {
      {"damaged in the store", patch, damaged, false,
       fmt::format("download chunk {0}: chunk {0} arrived damaged (SHA-256 does not match)",
                   Hex(patch).substr(0, 12))},
      {"makes other bytes", patchWithHead(otherHead), "", false, "the patch made other bytes"},
      {"makes too many bytes", patchWithHead(head + "x"), "", false,
       fmt::format("patch makes more than {} bytes", newPak.size())},
      {"makes too few bytes", patchWithHead(head, 100), "", false,
       fmt::format("patch ends early, after {} of {} bytes", head.size() + 100, newPak.size())},
      {"truncated", patch.substr(0, patch.size() - 8), "", false,
       fmt::format("patch ends early, after 0 of {} bytes", newPak.size())},
      {"not a patch", "RDP", "", false, "not a patch"},
      {"the installed file is damaged", patch, "", true, "the patch made other bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    testenv::Publish(server, v1());
    ASSERT_TRUE(run());
    if (c.damageInstalled) {
      std::string bytes = oldPak;
      bytes[100] ^= 1;
      testenv::WriteFile(root.path() + "/game/data/big.pak", bytes);
    }
    server.ClearRequests();
    Release r = v2(c.listed);
    testenv::Publish(server, r);
    const std::string key = ObjectKey(Hex(c.listed));
    if (!c.served.empty()) server.Put(key, c.served);

    auto got = run();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(installed()["game/data/big.pak"], newPak);
    std::set<std::string> want = pakChunks(r);
    want.insert(key);
    EXPECT_EQ(objectRequests(), want);
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         fmt::format("the patch of data/big.pak failed ({}), building it from its "
                                     "chunks",
                                     c.why)),
              1)
        << testing::PrintToString(logs);
    expectNoLeftovers();
  }
}

// A fresh install builds a file from its patch from nothing when that is smaller than its chunks,
// and from the chunks when the patch fails.
TEST_F(PatchUpdateTest, AFreshInstallTakesThePatchFromNothing) {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += fmt::format("line {}: the same words\n", i);
  const std::string whole = testenv::PatchOf({{0, "", text}});
  const struct {
    const char* name;
    std::string listed;  // the patch the manifest lists
    std::string served;  // what the store serves in its place; empty: the same
    std::string why;     // of the failure in the log line; empty: none
  } cases[] = {
      {"intact", whole, "", ""},
      {"damaged in the store", whole, whole.substr(0, whole.size() - 1) + "?",
       fmt::format("download chunk {0}: chunk {0} arrived damaged (SHA-256 does not match)",
                   Hex(whole).substr(0, 12))},
      {"reads an old file", testenv::PatchOf({{0, std::string(8, '\0'), text.substr(8)}}), "",
       "patch reads past the old file's end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(DeltaCost(static_cast<int64_t>(c.listed.size())), static_cast<int64_t>(text.size()));
    const Release r = publishFromNothing(text, c.listed, kChunk);
    const std::string key = ObjectKey(Hex(c.listed));
    if (!c.served.empty()) server.Put(key, c.served);
    server.ClearRequests();

    auto got = run();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(installed()["game/data/big.pak"], text);
    std::set<std::string> want{key, ObjectKey(r.manifest.Files[0].Chunks[0].H)};
    if (!c.why.empty()) {
      const std::set<std::string> chunks = pakChunks(r);
      want.insert(chunks.begin(), chunks.end());
    }
    EXPECT_EQ(objectRequests(), want);
    const std::string failed =
        fmt::format("the patch of data/big.pak failed ({}), building it from its chunks", c.why);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), failed), c.why.empty() ? 0 : 1)
        << testing::PrintToString(logs);
    expectNoLeftovers();
  }
}

// A patch of more than kChunkInMemory bytes is applied while it arrives; when its transfer starts
// over, so does the applier, and when the applier finds it wrong, the transfer stops there and
// the file comes from its chunks.
TEST_F(PatchUpdateTest, ALargePatchIsAppliedAsItArrives) {
  std::mt19937 gen(3);
  std::string text;
  while (text.size() < (4u << 20))
    text += fmt::format("entry{} = {}\n", gen() % 100, gen() % 100000);
  // Blocks of at most kDeltaBlock bytes each, the second of them wrong in bad: it reads an old
  // file.
  std::string stream, bad;
  for (size_t at = 0; at < text.size(); at += kDeltaBlock) {
    const std::string part = text.substr(at, kDeltaBlock);
    stream += testenv::PatchBlock({{0, "", part}});
    bad += at == kDeltaBlock ? testenv::PatchBlock({{0, std::string(1, '\0'), part.substr(1)}})
                             : testenv::PatchBlock({{0, "", part}});
  }
  const std::string whole = testenv::PatchOfStream(stream);
  ASSERT_GT(static_cast<int64_t>(whole.size()), kChunkInMemory);
  const struct {
    const char* name;
    std::string listed;
    std::vector<testenv::Fault> faults;
    std::vector<std::string> wantRanges;
    bool fellBack = false;
  } cases[] = {
      {"in one transfer", whole, {}, {""}},
      {"cut, then sent whole again",
       whole,
       {testenv::Fault{.cutAfter = 500000}, testenv::Fault{.ignoreRange = true}},
       {"", "bytes=500000-"}},
      {"wrong in its second block", testenv::PatchOfStream(bad), {}, {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Release r = publishFromNothing(text, c.listed, 64 * 1024);
    const std::string key = ObjectKey(Hex(c.listed));
    server.Script(key, c.faults);
    server.ClearRequests();

    auto got = run();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(installed()["game/data/big.pak"], text);
    std::vector<std::string> asked;
    for (const testenv::Request& req : server.RequestsFor(key)) asked.push_back(req.range);
    EXPECT_EQ(asked, c.wantRanges);
    const std::set<std::string> requested = objectRequests();
    const std::set<std::string> chunks = pakChunks(r);
    EXPECT_EQ(std::includes(requested.begin(), requested.end(), chunks.begin(), chunks.end()),
              c.fellBack);
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "the patch of data/big.pak failed (patch reads past the old file's end), "
                         "building it from its chunks"),
              c.fellBack ? 1 : 0)
        << testing::PrintToString(logs);
    expectNoLeftovers();
  }
}

// A run cancelled while the patch arrives keeps its bytes; the next run asks for the rest only.
TEST_F(PatchUpdateTest, AnInterruptedPatchResumesAtTheByte) {
  testenv::Publish(server, v1());
  ASSERT_TRUE(run());
  const Release r = v2(patch);
  testenv::Publish(server, r);
  const std::string key = ObjectKey(Hex(patch));
  server.Script(key, {testenv::Fault{.pace = 20ms, .paceBytes = 500}});
  server.ClearRequests();
  base::Context ctx;
  std::jthread canceller([&] {
    while (server.RequestsFor(key).empty()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  auto cancelled = Update(ctx, options());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCancelled)) << cancelled.error().message;
  const auto part = platform::ReadFile(root.path() + "/state/parts/" + Hex(patch) + ".part");
  ASSERT_TRUE(part) << "the bytes that arrived are kept";
  ASSERT_GT(part->size(), 0u);
  ASSERT_LT(part->size(), patch.size());
  EXPECT_EQ(*part, patch.substr(0, part->size()));

  server.ClearRequests();
  server.Script(key, {});
  auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(objectRequests(), std::set<std::string>{key});
  std::vector<std::string> ranges;
  for (const auto& req : server.RequestsFor(key)) ranges.push_back(req.range);
  EXPECT_EQ(ranges, std::vector<std::string>{fmt::format("bytes={}-", part->size())});
  EXPECT_EQ(resumed->Downloaded, static_cast<int64_t>(patch.size() - part->size()));
  EXPECT_EQ(installed()["game/data/big.pak"], newPak);
  expectNoLeftovers();
}

}  // namespace
}  // namespace patch
