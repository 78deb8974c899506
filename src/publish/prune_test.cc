// list, diff and prune: on a store of three releases made by the tool.
#include "publish/prune.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/human.h"
#include "patch/store.h"
#include "publish/check.h"
#include "publish/cli.h"
#include "publish/inspect.h"
#include "publish/release.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::Exists;
using testing::Objects;
using testing::ran;
using testing::RandomBytes;
using testing::ReadFile;
using testing::run;
using testing::WriteFile;

// Drops the contents that Objects returns; comparing two of these sets shows which objects came or
// went.
std::set<std::string> objectNames(const std::string& store) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : Objects(store)) names.insert(name);
  return names;
}

// Releases 1.0, 1.1 and 1.2 of a small game, a day apart; 1.1 changes one file and adds one, 1.2
// changes it again and removes one. Channel stable points at 1.2, beta at 1.0. Every object is then
// made ten days old.
class StoreTest : public ::testing::Test {
 protected:
  // Each release goes to channel stable, so the pointer ends at 1.2. The order of the steps
  // matters: every snapshot and byte count below depends on what the store held at that moment.
  void SetUp() override {
    WriteFile(game() + "/Game.exe", RandomBytes(3000, 1));
    WriteFile(game() + "/data/a.pak", RandomBytes(20000, 2));
    WriteFile(game() + "/data/b.pak", RandomBytes(8000, 3));
    publish("1.0", "2026-01-01T00:00:00Z");
    // Taken between two releases, so that the later snapshot minus this one gives the objects 1.1
    // added.
    objects10_ = objectNames(store());
    WriteFile(game() + "/data/a.pak", RandomBytes(10000, 2) + RandomBytes(10000, 4));
    WriteFile(game() + "/data/c.pak", RandomBytes(5000, 5));
    publish("1.1", "2026-01-02T00:00:00Z");
    objects11_ = objectNames(store());
    ASSERT_TRUE(platform::Remove(game() + "/data/b.pak").has_value());
    WriteFile(game() + "/data/a.pak", RandomBytes(20000, 6));
    publish("1.2", "2026-01-03T00:00:00Z");
    // Without a channel on 1.0, a prune that keeps one version would delete it along with 1.1.
    ASSERT_TRUE(Promote(store(), "beta", "1.0").has_value());
    // Ten days is well past the 48-hour default grace. Left at their real times, all manifests and
    // objects would count as young and no prune here would delete anything.
    const auto old = platform::Clock::now() - std::chrono::days(10);
    for (const std::string& name : objectNames(store())) {
      ASSERT_TRUE(platform::SetTimes(object(name), old, old).has_value());
    }
    // Manifests need old times as well, since Prune keeps a version whose manifest file is young
    // whatever its "created" says.
    for (const char* v : {"1.0", "1.1", "1.2"}) {
      const std::string path = store() + "/manifests/" + v + ".json";
      ASSERT_TRUE(platform::SetTimes(path, old, old).has_value());
    }
  }

  // Publishes the current contents of the game folder. A failed ASSERT leaves only this helper, so
  // newBytes_ gets an entry for successful releases alone.
  void publish(const std::string& version, const std::string& created,
               const std::string& channel = "stable") {
    ReleaseOptions o;
    o.channel = channel;
    o.store = store();
    o.from = game();
    o.version = version;
    o.launch = "Game.exe";
    o.created = created;
    o.sizes = {256, 1024, 4096};
    auto sum = Release(o);
    ASSERT_TRUE(sum.has_value()) << sum.error().message;
    // What this release added to the store; the diff test compares it with the download size.
    newBytes_[version] = sum->stats.newBytes;
  }

  std::string game() const { return tmp_.path() + "/game"; }
  std::string store() const { return tmp_.path() + "/store"; }
  std::string object(const std::string& name) const {
    return store() + "/" + patch::ObjectKey(name);
  }

  // Every channel and kept manifest reads as a launcher reads it, every object in place.
  void expectConsistent() {
    // The message streamed after EXPECT_TRUE is evaluated only on failure, so front() is not
    // called on an empty list.
    auto report = Check(CheckOptions{store(), "", "", 2});
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();
  }

  testenv::TempDir tmp_;
  // Object names in the store after 1.0 and after 1.1. Nothing is deleted in between, so the
  // second set contains the first.
  std::set<std::string> objects10_, objects11_;
  std::map<std::string, int64_t> newBytes_;
};

TEST_F(StoreTest, ListShowsVersionsOldestFirstAndChannels) {
  WriteFile(store() + "/manifests/0.9.json", "{broken");
  const ran r = run({"list", "-store", store()});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Four versions, the broken one included, and two channels.
  ASSERT_EQ(got.size(), 6u) << r.out;
  // The unreadable manifest has no "created": its file's time (today) puts it last.
  EXPECT_EQ(got[0], "1.0  created 2026-01-01T00:00:00Z  3 files, 30 KB  unsigned  <- beta");
  // The sizes are 3000 + 20000 + 8000 + 5000 = 36000 bytes, which is 35.2 units of 1024 and is
  // shown as 35 KB.
  EXPECT_EQ(got[1], "1.1  created 2026-01-02T00:00:00Z  4 files, 35 KB  unsigned");
  // b.pak is gone: 3000 + 20000 + 5000 = 28000 bytes, shown as 27 KB.
  EXPECT_EQ(got[2], "1.2  created 2026-01-03T00:00:00Z  3 files, 27 KB  unsigned  <- stable");
  EXPECT_TRUE(got[3].starts_with("0.9  created 20")) << got[3];
  EXPECT_NE(got[3].find("  unreadable: manifests/0.9.json: manifest: invalid JSON"),
            std::string::npos)
      << got[3];
  EXPECT_EQ(got[4], "channel beta -> 1.0, unsigned");
  EXPECT_EQ(got[5], "channel stable -> 1.2, unsigned");

  // A folder with neither manifests nor channels is a valid, empty store and not an error.
  testenv::TempDir empty;
  EXPECT_EQ(run({"list", "-store", empty.path()}).out, "the store is empty\n");
}

TEST_F(StoreTest, DiffCountsFilesAndTheBytesAPlayerDownloads) {
  const ran r = run({"diff", "-store", store(), "-from", "1.0", "-to", "1.1"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // Releasing 1.1 onto a store holding only 1.0 wrote exactly the chunks 1.0 lacks.
  const int64_t download = newBytes_.at("1.1");
  ASSERT_GT(download, 0);
  EXPECT_EQ(r.out, fmt::format("1.0 -> 1.1: 1 added, 0 removed, 1 changed, 2 unchanged\n"
                               "  added   data/c.pak\n"
                               "  changed data/a.pak\n"
                               "{} new chunks; a player on 1.0 downloads {} ({} bytes)\n"
                               // Random bytes: no chunk repeats and none compresses.
                               "a fresh install of 1.1 downloads 35 KB ({} bytes)\n",
                               objects11_.size() - objects10_.size(), base::human(download),
                               download, 3000 + 20000 + 8000 + 5000));

  auto from = ReadRelease(store(), "1.1").value();
  auto to = ReadRelease(store(), "1.2").value();
  const PatchCost cost = DiffReleases(from, to);
  EXPECT_EQ(cost.removed, std::vector<std::string>{"data/b.pak"});
  EXPECT_EQ(cost.changed, std::vector<std::string>{"data/a.pak"});
  EXPECT_TRUE(cost.added.empty());
  EXPECT_EQ(cost.unchanged, 2);
  EXPECT_EQ(cost.downloadBytes, newBytes_.at("1.2"));
  EXPECT_FALSE(cost.compressedDownloadBytes.has_value());
  // Back to an older release: its chunks are no longer installed and are downloaded again.
  const PatchCost back = DiffReleases(to, ReadRelease(store(), "1.0").value());
  EXPECT_EQ(back.added, std::vector<std::string>{"data/b.pak"});
  EXPECT_EQ(back.removed, std::vector<std::string>{"data/c.pak"});
  EXPECT_EQ(back.changed, std::vector<std::string>{"data/a.pak"});
  EXPECT_GT(back.downloadBytes, 8000);

  const ran missing = run({"diff", "-store", store(), "-from", "1.0", "-to", "7"});
  EXPECT_EQ(missing.code, kExitFailure);
  EXPECT_EQ(missing.err, "error: version 7 is not published (no manifests/7.json)\n");
}

// A dry run says what the release would write and what its patch costs, and changes nothing:
// the real release then writes exactly that, and diff agrees.
TEST_F(StoreTest, ReleaseDryRunChangesNothingAndForetellsTheRelease) {
  WriteFile(game() + "/data/c.pak", RandomBytes(7000, 7));
  const auto snapshot = [&] {
    std::map<std::string, std::string> files = Objects(store());
    for (const char* key : {"manifests/1.2.json", "channels/stable.json"}) {
      files[key] = ReadFile(store() + "/" + key);
    }
    return files;
  };
  const auto before = snapshot();
  const std::vector<std::string> args = {"release",  "-store",     store(), "-from",
                                         game(),     "-version",   "1.3",   "-launch",
                                         "Game.exe", "-avg-chunk", "1K"};
  std::vector<std::string> dryArgs = args;
  dryArgs.push_back("-dry-run");
  const ran dry = run(dryArgs);
  ASSERT_EQ(dry.code, kExitOk) << dry.err;
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(Exists(store() + "/manifests/1.3.json"));

  const ran real = run(args);
  ASSERT_EQ(real.code, kExitOk) << real.err;
  const std::string published = real.out.substr(0, real.out.find('\n'));
  const std::string foretold = dry.out.substr(0, dry.out.find('\n'));
  ASSERT_TRUE(published.starts_with("published ")) << published;
  EXPECT_EQ("would publish " + published.substr(10), [&] {
    std::string s = foretold;
    const size_t at = s.find(" to write)");
    return at == std::string::npos ? s : s.replace(at, 10, " written)");
  }()) << dry.out;
  const ran d = run({"diff", "-store", store(), "-from", "1.2", "-to", "1.3"});
  EXPECT_EQ(dry.out.substr(dry.out.find('\n') + 1),
            d.out + "patches are not made in a dry run: the downloads above count chunks only\n");
  EXPECT_NE(d.out.find("  changed data/c.pak\n"), std::string::npos) << d.out;
  // The release says what players on the versions it made patches from download (no patch pays
  // for c.pak's unrelated bytes), after the time it took to make them.
  const size_t patches =
      real.out.find("\npatches from 1.2, 1.1 and for fresh installs: 2 made, 0 offered (0 B), in ");
  ASSERT_NE(patches, std::string::npos) << real.out;
  const std::string after = real.out.substr(real.out.find('\n', patches + 1) + 1);
  EXPECT_TRUE(after.starts_with(d.out)) << after;
  EXPECT_NE(after.find("\n1.1 -> 1.3: "), std::string::npos) << after;

  // A channel with no version yet: the patch is the whole release.
  const ran first = run({"release", "-store", store(), "-from", game(), "-version", "1.4",
                         "-launch", "Game.exe", "-channel", "new", "-dry-run"});
  ASSERT_EQ(first.code, kExitOk) << first.err;
  EXPECT_NE(first.out.find("\nnothing (channel new has no version) -> 1.4: 3 added, 0 removed, "
                           "0 changed, 0 unchanged\n"),
            std::string::npos)
      << first.out;
  EXPECT_FALSE(Exists(store() + "/channels/new.json"));
}

TEST_F(StoreTest, PruneKeepsChannelsNewestAndNamedAndDeletesTheRest) {
  const std::set<std::string> before = objectNames(store());
  // Objects that only 1.1 uses: neither 1.0 (beta) nor 1.2 (newest) names them.
  std::set<std::string> only11;
  std::set<std::string> usedByKept;
  for (const char* v : {"1.0", "1.2"}) {
    const patch::Manifest m = ReadRelease(store(), v).value();
    for (const patch::File& f : m.Files) {
      for (const patch::Chunk& c : f.Chunks) usedByKept.insert(c.H.Text());
    }
  }
  int64_t freed = static_cast<int64_t>(ReadFile(store() + "/manifests/1.1.json").size());
  for (const std::string& name : before) {
    if (!usedByKept.contains(name)) {
      only11.insert(name);
      freed += static_cast<int64_t>(ReadFile(object(name)).size());
    }
  }
  ASSERT_FALSE(only11.empty());

  const auto expected = [&](std::string_view verb, std::string_view freeVerb) {
    return fmt::format(
        "kept 2 versions: 1.0, 1.2\n{} 1 version: 1.1\n{} {} chunk objects; kept {} that kept "
        "versions use and 0 unused younger than 48 hours; {} {}\n",
        verb, verb, only11.size(), usedByKept.size(), freeVerb, base::human(freed));
  };
  const ran dry = run({"prune", "-store", store(), "-keep", "1", "-dry-run"});
  ASSERT_EQ(dry.code, kExitOk) << dry.err;
  EXPECT_EQ(dry.out, expected("would delete", "would free"));
  EXPECT_EQ(objectNames(store()), before);
  EXPECT_TRUE(Exists(store() + "/manifests/1.1.json"));

  const ran r = run({"prune", "-store", store(), "-keep", "1"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out, expected("deleted", "freed"));
  EXPECT_FALSE(Exists(store() + "/manifests/1.1.json"));
  std::set<std::string> left;
  std::set_difference(before.begin(), before.end(), only11.begin(), only11.end(),
                      std::inserter(left, left.begin()));
  EXPECT_EQ(objectNames(store()), left);
  expectConsistent();

  // Nothing more to do; a named version is kept even when no channel or count keeps it.
  const ran again = run({"prune", "-store", store(), "-keep", "0", "-keep-versions", "1.2,1.0"});
  ASSERT_EQ(again.code, kExitOk) << again.err;
  EXPECT_TRUE(again.out.starts_with("kept 2 versions: 1.0, 1.2\ndeleted 0 versions: none\n"))
      << again.out;
}

// Compressed objects go with their chunks: an unused chunk loses both objects, a used one keeps
// both.
TEST_F(StoreTest, PruneTreatsCompressedObjectsLikeRawOnes) {
  std::set<std::string> usedByKept;
  for (const char* v : {"1.0", "1.2"}) {
    const patch::Manifest m = ReadRelease(store(), v).value();
    for (const patch::File& f : m.Files) {
      for (const patch::Chunk& c : f.Chunks) usedByKept.insert(c.H.Text());
    }
  }
  std::string used, unused;
  for (const std::string& name : objectNames(store())) {
    (usedByKept.contains(name) ? used : unused) = name;
  }
  ASSERT_FALSE(used.empty() || unused.empty());
  const auto old = platform::Clock::now() - std::chrono::days(10);
  for (const std::string& h : {used, unused}) {
    WriteFile(store() + "/" + patch::ZObjectKey(h), "zst");
    ASSERT_TRUE(platform::SetTimes(store() + "/" + patch::ZObjectKey(h), old, old).has_value());
  }
  // Not an object's name: left alone.
  WriteFile(store() + "/" + patch::ObjectKey(unused) + ".zst.tmp", "x");

  auto sum = Prune(PruneOptions{.store = store(), .keepNewest = 1});
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_TRUE(Exists(store() + "/" + patch::ZObjectKey(used)));
  EXPECT_TRUE(Exists(object(used)));
  EXPECT_FALSE(Exists(store() + "/" + patch::ZObjectKey(unused)));
  EXPECT_FALSE(Exists(object(unused)));
  EXPECT_TRUE(Exists(store() + "/" + patch::ObjectKey(unused) + ".zst.tmp"));
  EXPECT_EQ(sum->objectsKept, static_cast<int64_t>(usedByKept.size()) + 1);
}

// The compressed figure counts each new chunk once, as the object a launcher takes.
TEST(DiffTest, CompressedDownloadBytes) {
  const auto chunk = [](char c, int64_t n, int64_t z) {
    return patch::Chunk{std::string(64, c), n, z};
  };
  const auto release = [](patch::ChunkList chunks) {
    patch::Manifest m;
    patch::File f{.Path = "a.pak", .SHA256 = std::string(64, '0'), .Chunks = std::move(chunks)};
    m.Files.push_back(std::move(f));
    return m;
  };
  const patch::Manifest from = release({chunk('a', 100, 40)});
  const struct {
    const char* name;
    patch::ChunkList to;
    int64_t raw;
    std::optional<int64_t> compressed;
  } cases[] = {
      {"none offered", {chunk('b', 100, 0), chunk('c', 50, 0)}, 150, std::nullopt},
      {"some offered", {chunk('b', 100, 30), chunk('c', 50, 0), chunk('b', 100, 30)}, 150, 80},
      {"only installed chunks offered", {chunk('a', 100, 40), chunk('c', 50, 0)}, 50, std::nullopt},
      // A compressed object no smaller than its chunk is not what a launcher takes.
      {"no smaller", {chunk('b', 100, 100), chunk('c', 50, 20)}, 150, 120},
  };
  for (const auto& c : cases) {
    const PatchCost cost = DiffReleases(from, release(c.to));
    EXPECT_EQ(cost.downloadBytes, c.raw) << c.name;
    EXPECT_EQ(cost.compressedDownloadBytes, c.compressed) << c.name;
  }
}

TEST_F(StoreTest, PruneLeavesYoungObjectsForAReleaseInProgress) {
  // A release in progress: objects written, its manifest not yet.
  const std::string fresh = std::string(64, 'a');
  WriteFile(object(fresh), "not yet named by any manifest");
  // A release that reuses an object only 1.1 uses touches it, so the prune keeps it too.
  WriteFile(game() + "/data/a.pak", RandomBytes(10000, 2) + RandomBytes(10000, 4));
  std::set<std::string> only11;
  const patch::Manifest m11 = ReadRelease(store(), "1.1").value();
  for (const patch::File& f : m11.Files) {
    if (f.Path == "data/a.pak") {
      for (const patch::Chunk& c : f.Chunks) only11.insert(c.H.Text());
    }
  }
  // Its manifest is written, its channel pointer not yet.
  publish("2.0", "2026-01-04T00:00:00Z", "next");
  ASSERT_TRUE(platform::Remove(store() + "/channels/next.json").has_value());
  for (const std::string& h : only11) {
    EXPECT_GT(platform::Lstat(object(h))->modified, platform::Clock::now() - std::chrono::hours(1))
        << "reused objects are touched";
  }

  auto sum = Prune(PruneOptions{store(), 0, {}, kDefaultPruneGrace, false, std::nullopt});
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  // 1.0 and 1.2 have channels, 2.0 is young; 1.1 goes.
  EXPECT_EQ(sum->kept, (std::vector<std::string>{"1.0", "1.2", "2.0"}));
  EXPECT_EQ(sum->removed, std::vector<std::string>{"1.1"});
  EXPECT_TRUE(Exists(object(fresh)));
  EXPECT_EQ(sum->youngObjects, 1);
  for (const std::string& h : only11) EXPECT_TRUE(Exists(object(h))) << h;
  expectConsistent();

  // Once the grace period has passed, the unnamed object goes too.
  const auto later =
      std::chrono::floor<std::chrono::seconds>(platform::Clock::now()) + std::chrono::days(3);
  sum = Prune(PruneOptions{store(), 0, {}, kDefaultPruneGrace, false, later});
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_FALSE(Exists(object(fresh)));
  EXPECT_EQ(sum->kept, (std::vector<std::string>{"1.0", "1.2"}));
  EXPECT_EQ(sum->removed, std::vector<std::string>{"2.0"});
  expectConsistent();
}

TEST_F(StoreTest, PruneRefusesBeforeDeletingAnything) {
  const std::set<std::string> before = objectNames(store());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // its first line
  };
  const Case cases[] = {
      {{"prune", "-store", store()}, kExitUsage, "rodizudizi-publish: -keep is required"},
      {{"prune", "-store", store(), "-keep", "x"},
       kExitUsage,
       "rodizudizi-publish: invalid value \"x\" for -keep: \"x\" is not a count from 0 to "
       "1000000"},
      {{"prune", "-store", store(), "-keep", "1", "-grace-hours", "-1"},
       kExitUsage,
       "rodizudizi-publish: invalid value \"-1\" for -grace-hours: \"-1\" is not a count from 0 "
       "to 87600"},
      {{"prune", "-store", store(), "-keep", "1", "-dry-run=yes"},
       kExitUsage,
       "rodizudizi-publish: invalid boolean value \"yes\" for -dry-run"},
      {{"prune", "-store", store(), "-keep", "1", "-keep-versions", "1.0,,1.2"},
       kExitUsage,
       "rodizudizi-publish: -keep-versions: version \"\" is not usable (it must not be empty or "
       "hold \"/\", \"\\\", \":\" or \"..\")"},
      {{"prune", "-store", store(), "-keep", "1", "-keep-versions", "9.9"},
       kExitFailure,
       "error: version 9.9 is not published"},
      {{"diff", "-store", store(), "-from", "1.0"},
       kExitUsage,
       "rodizudizi-publish: -to is required"},
  };
  for (const Case& c : cases) {
    const ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
  // A channel whose pointer cannot be read might need anything.
  WriteFile(store() + "/channels/broken.json", "{");
  const ran broken = run({"prune", "-store", store(), "-keep", "0"});
  EXPECT_EQ(broken.code, kExitFailure);
  EXPECT_TRUE(broken.err.starts_with("error: channel broken cannot be read")) << broken.err;
  EXPECT_EQ(objectNames(store()), before);
  EXPECT_TRUE(Exists(store() + "/manifests/1.1.json"));
}

// Versions published within one second: the newest N are exactly N, taken by the channels'
// sequence and then by version number, never by the text of the version.
TEST(PruneOrderTest, VersionsCreatedInTheSameSecondKeepExactlyN) {
  struct Case {
    std::string name;
    std::vector<std::string> published;  // in this order, each moving channel stable
    std::string beta;  // then published on channel beta, which is then promoted to the first one
    std::vector<std::string> listed;  // the order of list, oldest first
    std::vector<std::string> kept;    // by -keep 1
  };
  const Case cases[] = {
      {"numbers", {"9", "10", "11"}, "", {"9", "10", "11"}, {"11"}},
      {"dotted numbers", {"1.9", "1.10"}, "", {"1.9", "1.10"}, {"1.10"}},
      {"the channel's pointer wins over the number", {"2.0", "1.5"}, "", {"2.0", "1.5"}, {"1.5"}},
      // Channels stable at 3.0 and beta at 1.0 (both sequence 2); 2.0 was left behind.
      {"a version no channel points to is older",
       {"1.0", "3.0"},
       "2.0",
       {"2.0", "1.0", "3.0"},
       {"1.0", "3.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir tmp;
    const std::string store = tmp.path() + "/store";
    int n = 0;
    const auto publish = [&](const std::string& version, const std::string& channel) {
      WriteFile(tmp.path() + "/game/Game.exe", RandomBytes(100, ++n));
      ReleaseOptions o;
      o.store = store;
      o.from = tmp.path() + "/game";
      o.version = version;
      o.launch = "Game.exe";
      o.created = "2026-01-01T00:00:00Z";
      o.channel = channel;
      auto sum = Release(o);
      ASSERT_TRUE(sum.has_value()) << sum.error().message;
    };
    for (const std::string& v : c.published) publish(v, "stable");
    if (!c.beta.empty()) {
      publish(c.beta, "beta");
      ASSERT_TRUE(Promote(store, "beta", c.published[0]).has_value());
    }
    auto listing = ListStore(store);
    ASSERT_TRUE(listing.has_value());
    std::vector<std::string> got;
    for (const VersionInfo& v : listing->versions) got.push_back(v.version);
    EXPECT_EQ(got, c.listed);
    // Manifests written a moment ago are not young with no grace period.
    auto sum = Prune({.store = store, .keepNewest = 1, .grace = std::chrono::seconds(0)});
    ASSERT_TRUE(sum.has_value()) << sum.error().message;
    EXPECT_EQ(sum->kept, c.kept);
  }
}

// A player's download takes a file's patch as the launcher does: the smallest whose old file is in
// the old release, when it costs less than the compressed chunks the old release lacks; then none
// of the file's chunks. A fresh install downloads every chunk's object once.
TEST(DiffReleasesTest, TakesPatchesAsTheLauncherDoes) {
  const auto chunk = [](char c, int64_t n, int64_t z = 0) {
    return patch::Chunk{patch::Hex(std::string(1, c)), n, z};
  };
  patch::Manifest from;
  from.Files.push_back(patch::File{.Path = "a", .Size = 10000, .SHA256 = patch::Hex("old a")});
  from.Files[0].Chunks = {chunk('k', 10000)};
  const struct {
    const char* name;
    std::vector<patch::Patch> patches;
    int64_t wantPatches, wantPatchBytes, wantPlayer;
  } cases[] = {
      // Chunks n and m lack: 6000 + 5000 compressed to 4000.
      {"no patch", {}, 0, 0, 10000},
      {"a small patch", {{patch::Hex("old a"), patch::Hex("p"), 100}}, 1, 100, 100},
      {"the smaller of two",
       {{patch::Hex("old a"), patch::Hex("p"), 300}, {patch::Hex("old a"), patch::Hex("q"), 200}},
       1,
       200,
       200},
      {"not cheaper", {{patch::Hex("old a"), patch::Hex("p"), 10000 - 4096}}, 0, 0, 10000},
      {"from a file the old release lacks",
       {{patch::Hex("other"), patch::Hex("p"), 100}},
       0,
       0,
       10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    patch::Manifest to;
    to.Files.push_back(patch::File{.Path = "a", .Size = 21000, .SHA256 = patch::Hex("new a")});
    to.Files[0].Chunks = {chunk('k', 10000), chunk('n', 6000), chunk('m', 5000, 4000)};
    to.Files[0].Patches.assign(c.patches.begin(), c.patches.end());
    // b shares chunk n with a: a patch for a does not spare its download.
    to.Files.push_back(patch::File{.Path = "b", .Size = 6000, .SHA256 = patch::Hex("b")});
    to.Files[1].Chunks = {chunk('n', 6000)};
    const PatchCost cost = DiffReleases(from, to);
    EXPECT_EQ(cost.patches, c.wantPatches);
    EXPECT_EQ(cost.patchBytes, c.wantPatchBytes);
    EXPECT_EQ(cost.playerBytes, c.wantPlayer + (c.wantPatches > 0 ? 6000 : 0));
    EXPECT_EQ(cost.downloadBytes, 11000);
    EXPECT_EQ(cost.installBytes, 10000 + 6000 + 4000);
  }
}

}  // namespace
}  // namespace publish
