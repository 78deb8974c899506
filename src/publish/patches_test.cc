#include "publish/patches.h"

#include <gtest/gtest.h>

#include <cstring>

#include "patch/delta_apply.h"
#include "patch/store.h"
#include "publish/check.h"
#include "publish/prune.h"
#include "publish/release.h"
#include "publish/test_fixture.h"
#include "publish/walk.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::Exists;
using testing::RandomBytes;
using testing::ReadFile;
using testing::WriteFile;

// Code-like bytes whose 4-byte addresses a rebuild moves by delta.
std::string program(size_t n, uint32_t delta) {
  std::string out = RandomBytes(n, 7);
  for (size_t at = 0; at + 8 <= n; at += 16) {
    const uint32_t address = static_cast<uint32_t>(at * 3) + delta;
    std::memcpy(out.data() + at + 4, &address, 4);
  }
  return out;
}

class PatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.store = store();
    opts_.from = game();
    opts_.launch = "Game.exe";
    opts_.sizes = {256, 1024, 4096};
    opts_.threads = 2;
    opts_.deltaLevel = 3;
  }

  // Publishes the game folder with Game.exe rebuilt as delta and pack.pak from seed.
  ReleaseSummary publish(const std::string& version, uint32_t delta, uint64_t seed) {
    WriteFile(game() + "/Game.exe", program(200000, delta));
    WriteFile(game() + "/data/pack.pak", RandomBytes(20000, seed));
    WriteFile(game() + "/data/same.txt", "never changes\n");
    opts_.version = version;
    auto sum = Release(opts_);
    EXPECT_TRUE(sum) << sum.error().message;
    return sum.value_or(ReleaseSummary{});
  }

  patch::File file(const std::string& version, std::string_view path) {
    auto m = ReadRelease(store(), version);
    EXPECT_TRUE(m) << m.error().message;
    for (const patch::File& f : m.value_or(patch::Manifest{}).Files) {
      if (f.Path == path) return f;
    }
    ADD_FAILURE() << path << " is not in " << version;
    return {};
  }

  // Applies the stored patch p to the bytes old: the new file's bytes, or the error.
  std::string apply(const patch::Patch& p, const std::string& old, int64_t size) {
    const std::string oldPath = tmp_.path() + "/old", out = tmp_.path() + "/out";
    WriteFile(oldPath, old);
    auto f = platform::Open(out, platform::OpenMode::kReadWriteTrunc);
    EXPECT_TRUE(f);
    const std::string patchPath = store() + "/" + patch::ObjectKey(p.H.Text());
    if (base::Status st = patch::ApplyDelta(oldPath, patchPath, *f, size); !st) {
      return "error: " + st.error().message;
    }
    return ReadFile(out);
  }

  std::string game() const { return tmp_.path() + "/game"; }
  std::string store() const { return tmp_.path() + "/store"; }

  testenv::TempDir tmp_;
  ReleaseOptions opts_;
};

TEST_F(PatchesTest, ReleasesPatchFromTheChannelsLastReleases) {
  const ReleaseSummary first = publish("1.0", 0, 1);
  EXPECT_TRUE(first.patchBases.empty());
  EXPECT_EQ(first.patches.made, 0);
  EXPECT_TRUE(file("1.0", "Game.exe").Patches.empty());

  const ReleaseSummary second = publish("2.0", 0x40, 2);
  EXPECT_EQ(second.patchBases, std::vector<std::string>{"1.0"});
  // Game.exe and pack.pak changed; pack.pak's patch saves nothing, so it is not offered.
  EXPECT_EQ(second.patches.made, 2);
  EXPECT_EQ(second.patches.offered, 1);
  EXPECT_EQ(second.patches.written, 1);
  const patch::File exe = file("2.0", "Game.exe");
  ASSERT_EQ(exe.Patches.size(), 1u);
  const patch::Patch& p = exe.Patches[0];
  EXPECT_EQ(p.From, patch::Sum(program(200000, 0)));
  EXPECT_EQ(second.patches.bytes, p.N);
  EXPECT_LT(p.N, 20000);
  const std::string object = ReadFile(store() + "/" + patch::ObjectKey(p.H.Text()));
  EXPECT_EQ(static_cast<int64_t>(object.size()), p.N);
  EXPECT_EQ(patch::Sum(object), p.H);
  EXPECT_EQ(apply(p, program(200000, 0), 200000), program(200000, 0x40));
  EXPECT_TRUE(file("2.0", "data/pack.pak").Patches.empty());
  EXPECT_TRUE(file("2.0", "data/same.txt").Patches.empty());
  EXPECT_EQ(ReadFile(store() + "/" + HistoryKey("stable")), "1.0\n");

  // The channel's last two releases, newest first.
  const ReleaseSummary third = publish("3.0", 0x80, 3);
  EXPECT_EQ(third.patchBases, (std::vector<std::string>{"2.0", "1.0"}));
  const patch::File exe3 = file("3.0", "Game.exe");
  ASSERT_EQ(exe3.Patches.size(), 2u);
  EXPECT_EQ(exe3.Patches[0].From, patch::Sum(program(200000, 0x40)));
  EXPECT_EQ(exe3.Patches[1].From, patch::Sum(program(200000, 0)));
  EXPECT_EQ(apply(exe3.Patches[1], program(200000, 0), 200000), program(200000, 0x80));
  EXPECT_EQ(ReadFile(store() + "/" + HistoryKey("stable")), "1.0\n2.0\n");

  // A patch object is kept while a kept manifest lists it, and checked like a chunk object.
  // (An hour from now: the objects were all written within the last second.)
  const auto later = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                     std::chrono::hours(1);
  auto pruned = Prune(PruneOptions{.store = store(), .keepNewest = 1, .grace = {}, .now = later});
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->removed, (std::vector<std::string>{"1.0", "2.0"}));
  EXPECT_FALSE(Exists(store() + "/" + patch::ObjectKey(p.H.Text())));
  for (const patch::Patch& kept : exe3.Patches) {
    EXPECT_TRUE(Exists(store() + "/" + patch::ObjectKey(kept.H.Text())));
  }
  auto report = Check(CheckOptions{.store = store()});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->problems.empty()) << report->problems.front();
  const std::string key = patch::ObjectKey(exe3.Patches[0].H.Text());
  WriteFile(store() + "/" + key, std::string(static_cast<size_t>(exe3.Patches[0].N), 'x'));
  report = Check(CheckOptions{.store = store()});
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_EQ(report->problems[0],
            key + " is corrupt: its bytes hash to " +
                patch::Hex(std::string(static_cast<size_t>(exe3.Patches[0].N), 'x')) +
                " (file \"Game.exe\" of version 3.0)");
}

TEST_F(PatchesTest, TheVersionsToPatchFromCanBeNamed) {
  publish("1.0", 0, 1);
  publish("2.0", 0x40, 2);
  const struct {
    std::optional<std::vector<std::string>> from;
    std::vector<std::string> bases;
  } cases[] = {
      {std::vector<std::string>{}, {}},
      {std::vector<std::string>{"1.0"}, {"1.0"}},
      {std::vector<std::string>{"1.0", "2.0"}, {"1.0", "2.0"}},
  };
  int n = 3;
  for (const auto& c : cases) {
    opts_.deltaFrom = c.from;
    const std::string version = std::to_string(n++) + ".0";
    const ReleaseSummary sum = publish(version, 0x100 * n, 10 + n);
    EXPECT_EQ(sum.patchBases, c.bases) << version;
    const patch::File exe = file(version, "Game.exe");
    ASSERT_EQ(exe.Patches.size(), c.bases.size()) << version;
    for (size_t i = 0; i < c.bases.size(); ++i) {
      EXPECT_EQ(exe.Patches[i].From, file(c.bases[i], "Game.exe").SHA256) << version;
    }
  }
  opts_.deltaFrom = std::vector<std::string>{"9.9"};
  opts_.version = "7.0";
  auto sum = Release(opts_);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message, "version 9.9 is not published, so no patch can be made from it");
}

// Words from a small vocabulary: a chunk compressed alone spells out most of them, a stream over
// the whole file only once.
std::string words(size_t n, uint64_t seed) {
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 300; ++i) vocabulary.push_back(RandomBytes(10, seed + i) + " ");
  std::string out;
  const std::string picks = RandomBytes(n / 11 + 1, seed);
  for (size_t i = 0; out.size() < n; ++i) {
    out += vocabulary[static_cast<unsigned char>(picks[i]) % vocabulary.size()];
  }
  out.resize(n);
  return out;
}

// A file whose chunks compress gets a patch from nothing when it beats them by a sixteenth; the
// next release lists it again without making it, and -delta-from none makes no patch at all.
TEST_F(PatchesTest, FreshInstallsGetAPatchFromNothing) {
  const std::string text = words(60000, 5);
  WriteFile(game() + "/data/words.txt", text);
  const ReleaseSummary first = publish("1.0", 0, 1);
  EXPECT_TRUE(first.patched);
  EXPECT_EQ(first.patches.made, 1);  // Game.exe and pack.pak do not compress, same.txt is a chunk
  EXPECT_EQ(first.patches.offered, 1);
  const patch::File f = file("1.0", "data/words.txt");
  ASSERT_EQ(f.Patches.size(), 1u);
  const patch::Patch p = f.Patches[0];
  EXPECT_TRUE(patch::FromNothing(p));
  EXPECT_EQ(apply(p, "", f.Size), text);
  int64_t chunks = 0;
  for (const patch::Chunk& c : f.Chunks) chunks += c.Fetched();
  EXPECT_LT(patch::DeltaCost(p.N), chunks - chunks / 16);
  // The fresh install the release reports takes the patch for words.txt, the chunks elsewhere.
  int64_t others = 0;
  for (const char* path : {"Game.exe", "data/pack.pak", "data/same.txt"}) {
    for (const patch::Chunk& c : file("1.0", path).Chunks) others += c.Fetched();
  }
  EXPECT_EQ(first.installBytes, p.N + others);
  const PatchCost fresh = DiffReleases(patch::Manifest{}, *ReadRelease(store(), "1.0"));
  EXPECT_EQ(fresh.installBytes, fresh.playerBytes);
  EXPECT_EQ(fresh.patches, 1);
  EXPECT_EQ(fresh.patchBytes, p.N);

  // A file new in 2.0 gets one too, and a player on 1.0 takes it.
  const std::string more = words(60000, 9);
  WriteFile(game() + "/data/more.txt", more);
  const ReleaseSummary second = publish("2.0", 0x40, 2);
  EXPECT_EQ(second.patches.made, 3);  // from 1.0: Game.exe and pack.pak; more.txt from nothing
  EXPECT_EQ(second.patches.written, 2);
  const patch::File again = file("2.0", "data/words.txt");
  ASSERT_EQ(again.Patches.size(), 1u);
  EXPECT_EQ(again.Patches[0].H, p.H);
  const patch::File added = file("2.0", "data/more.txt");
  ASSERT_EQ(added.Patches.size(), 1u);
  EXPECT_TRUE(patch::FromNothing(added.Patches[0]));
  ASSERT_EQ(second.costs.size(), 1u);
  const PatchCost& update = second.costs[0].second;
  EXPECT_EQ(update.patches, 2);
  EXPECT_EQ(update.patchBytes, file("2.0", "Game.exe").Patches[0].N + added.Patches[0].N);

  opts_.deltaFrom = std::vector<std::string>{};
  const ReleaseSummary none = publish("3.0", 0x80, 3);
  EXPECT_FALSE(none.patched);
  EXPECT_TRUE(file("3.0", "data/words.txt").Patches.empty());
  EXPECT_TRUE(file("3.0", "Game.exe").Patches.empty());
}

// A file whose bytes on disk are no longer those the manifest names is refused, not patched.
TEST_F(PatchesTest, AFileThatChangedMeanwhileIsRefused) {
  publish("1.0", 0, 1);
  publish("2.0", 0x40, 2);
  patch::Manifest m = *ReadRelease(store(), "2.0");
  for (patch::File& f : m.Files) f.Patches.clear();
  auto sources = WalkGame(game());
  ASSERT_TRUE(sources) << sources.error().message;
  WriteFile(game() + "/Game.exe", program(200000, 0x80));
  auto got = AddPatches(store(), {*ReadRelease(store(), "1.0")}, *sources, m, PatchOptions{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "file \"Game.exe\" changed while it was published");
}

TEST_F(PatchesTest, OldFilesAreRebuiltFromCompressedObjects) {
  opts_.keepRaw = false;  // the old files exist only as compressed objects
  publish("1.0", 0, 1);
  publish("2.0", 0x40, 2);
  const patch::File exe = file("2.0", "Game.exe");
  ASSERT_EQ(exe.Patches.size(), 1u);
  EXPECT_EQ(apply(exe.Patches[0], program(200000, 0), 200000), program(200000, 0x40));

  // A damaged object of the old file stops the release before its manifest is written.
  const patch::File old = file("2.0", "data/same.txt");
  const patch::Chunk& c = old.Chunks[0];
  WriteFile(store() + "/" + patch::ObjectKey(c.H.Text()), std::string(c.N, '?'));
  auto pack = file("2.0", "data/pack.pak");
  for (const patch::Chunk& k : pack.Chunks) {
    (void)platform::Remove(store() + "/" + patch::ZObjectKey(k.H.Text()));
    (void)platform::Remove(store() + "/" + patch::ObjectKey(k.H.Text()));
  }
  WriteFile(game() + "/data/pack.pak", RandomBytes(20000, 99));
  opts_.version = "3.0";
  auto sum = Release(opts_);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message, "file \"data/pack.pak\": chunk " + pack.Chunks[0].H.Text() +
                                     " is missing or damaged in the store");
  EXPECT_FALSE(Exists(store() + "/" + patch::ManifestKey("3.0")));
}

}  // namespace
}  // namespace publish
