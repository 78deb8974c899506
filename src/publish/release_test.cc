/*
 * Runs Release and Promote on real folders in a temporary directory and compares the files left in
 * the store with content worked out here. The fixture writes a small game from fixed seeds and
 * sets a fixed clock, so manifests and pointers can be compared byte for byte. Tests then alter
 * opts_ or the game folder and run again. The order of runs inside a test matters, because
 * sequence numbers, manifests and chunks stay in the store between them. Tests of refusals check
 * the message and also what the store holds afterwards.
 */
#include "publish/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "base/compress.h"
#include "base/crypto.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::Exists;
using testing::Objects;
using testing::RandomBytes;
using testing::ReadFile;
using testing::WriteFile;

// Given to Release through opts_.sizes and to the chunker in expectedFile. Both must use the same
// sizes, or the expected cuts would fall elsewhere.
constexpr ChunkSizes kSmall{256, 1024, 4096};

// A content listing built without the tool: each file's chunks cut by the chunker, hashed here.
struct expectedRelease {
  // The manifest lists a chunk each time a file holds it, while objects is keyed by hash and so
  // holds equal chunks once. The gap between the two is what the reuse counts are checked against.
  patch::Manifest manifest;
  std::map<std::string, std::string> objects;
};

// Works out a file's record from its bytes in memory. Z, Exec and patches keep their defaults, so
// it fits only files that are stored raw and are not programs.
patch::File expectedFile(const std::string& path, const std::string& bytes, bool self = false) {
  patch::File f{.Path = patch::PathText(path),
                .Size = static_cast<int64_t>(bytes.size()),
                .SHA256 = base::Sha256Hex(bytes),
                .Self = self};
  const Chunker c = MakeChunker(kSmall).value();
  size_t off = 0;
  // CutAll gives lengths only, in order, so off is the running start of each chunk. An empty file
  // gives none and keeps an empty chunk list.
  for (size_t len :
       CutAll(c, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
    f.Chunks.push_back({base::Sha256Hex(bytes.substr(off, len)), static_cast<int64_t>(len)});
    off += len;
  }
  return f;
}

// Each test gets its own temporary folder with game and store side by side in it. The store is not
// made here, which lets tests check that a refused release did not create it.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two .pak files share seed 2 and so have the same bytes. The others cover a program to
    // launch, a file without chunks, and a name that sorts between Game.exe and the data folder.
    files_ = {
        {"Game.exe", RandomBytes(3000, 1)},
        {"data/pack.pak", RandomBytes(20000, 2)},
        {"data/dup.pak", RandomBytes(20000, 2)},  // the same chunks again
        {"data/empty.txt", ""},
        {"data-x.txt", "hello\n"},
    };
    for (const auto& [path, bytes] : files_) WriteFile(game() + "/" + path, bytes);
    opts_.store = store();
    opts_.from = game();
    opts_.version = "1.0";
    opts_.launch = "Game.exe";
    opts_.created = "2026-01-02T03:04:05Z";
    // With the time fixed, the default 30 days always end at 2026-02-01T03:04:05Z, the expiry that
    // pointer() has written into it.
    opts_.now = patch::ParseUTC("2026-01-02T03:04:05Z").value();
    opts_.sizes = kSmall;
    opts_.threads = 2;
  }

  std::string game() const { return tmp_.path() + "/game"; }
  std::string store() const { return tmp_.path() + "/store"; }
  std::string key(std::string_view k) const { return store() + "/" + std::string(k); }

  // What a release of the untouched fixture must hold. It reads files_ and not the disk, and has a
  // fixed list of paths, so a test that changes the game folder cannot use it as it is. In the
  // list, "data-x.txt" comes before "data/" because "-" is byte 0x2D and "/" is 0x2F.
  expectedRelease expected(const std::string& version) const {
    expectedRelease e;
    e.manifest.Format = 1;
    e.manifest.Version = version;
    e.manifest.Created = opts_.created;
    e.manifest.Launch = "Game.exe";
    // Byte order of the path: "data-x.txt" before "data/...".
    for (const char* p :
         {"Game.exe", "data-x.txt", "data/dup.pak", "data/empty.txt", "data/pack.pak"}) {
      const std::string& bytes = files_.at(p);
      e.manifest.Files.push_back(expectedFile(p, bytes));
      size_t off = 0;
      for (const patch::Chunk& c : e.manifest.Files.back().Chunks) {
        // The chunks of data/pack.pak land on the keys that data/dup.pak already filled, so they
        // add no objects.
        e.objects[c.H.Text()] = bytes.substr(off, static_cast<size_t>(c.N));
        off += static_cast<size_t>(c.N);
      }
    }
    return e;
  }

  // The pointer file the tool writes at opts_.now with the default expiry of 30 days.
  std::string pointer(const std::string& version, const std::string& manifestBytes,
                      int64_t sequence, const std::string& channel = "stable") const {
    // Spelled out by hand and not made with EncodePointer, so that a change in field order,
    // spacing or the final newline shows up as a failure.
    return R"({"version":")" + version + R"(","manifest":"manifests/)" + version +
           R"(.json","sha256":")" + base::Sha256Hex(manifestBytes) + R"(","channel":")" + channel +
           R"(","sequence":)" + std::to_string(sequence) + R"(,"expires":"2026-02-01T03:04:05Z"})" +
           "\n";
  }

  testenv::TempDir tmp_;
  // Path to content, as SetUp wrote it. A test that adds a file and later looks up its bytes must
  // add it here too.
  std::map<std::string, std::string> files_;
  ReleaseOptions opts_;
};

// The plain case: no key, an empty store, and content that zstd does not shrink enough to store
// compressed.
TEST_F(ReleaseTest, WritesManifestObjectsAndPointer) {
  auto sum = Release(opts_);
  ASSERT_TRUE(sum.has_value()) << sum.error().message;

  const expectedRelease want = expected("1.0");
  const std::string manifest = ReadFile(key("manifests/1.0.json"));
  // The file is the encoded manifest plus one newline, and the digest and signature cover that
  // newline as well.
  EXPECT_EQ(manifest, patch::EncodeManifest(want.manifest) + "\n");
  EXPECT_TRUE(manifest.starts_with(
      R"({"format":1,"version":"1.0","created":"2026-01-02T03:04:05Z","launch":"Game.exe",)"
      R"("files":[{"path":"Game.exe","size":3000,"sha256":")"))
      << manifest.substr(0, 200);
  // The digest is SHA-256 of no bytes, and an empty chunk list is written as null, not as [].
  EXPECT_NE(manifest.find(R"({"path":"data/empty.txt","size":0,"sha256":")"
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                          R"(","chunks":null})"),
            std::string::npos);
  ASSERT_TRUE(patch::ParseManifest(manifest).has_value());

  // Objects also lists compressed objects under their .zst names, so equality with a map of raw
  // ones shows that none were made here.
  EXPECT_EQ(Objects(store()), want.objects);
  EXPECT_EQ(ReadFile(key("channels/stable.json")), pointer("1.0", manifest, 1));
  EXPECT_FALSE(Exists(key("manifests/1.0.json.sig")));
  EXPECT_FALSE(Exists(key("channels/stable.json.sig")));
  EXPECT_EQ(sum->pointer.sequence, 1);
  EXPECT_EQ(sum->pointer.expires, "2026-02-01T03:04:05Z");
  EXPECT_FALSE(sum->pointer.signedNow);

  // Counts chunks as the manifest lists them, repeats included. The number of objects counts
  // distinct ones, so newChunks and reusedChunks must add up to this.
  int64_t chunks = 0;
  for (const patch::File& f : want.manifest.Files) chunks += static_cast<int64_t>(f.Chunks.size());
  EXPECT_EQ(sum->stats.files, 5);
  EXPECT_EQ(sum->stats.bytes, 3000 + 20000 + 20000 + 0 + 6);
  EXPECT_EQ(sum->stats.chunks, chunks);
  EXPECT_EQ(sum->stats.newChunks, static_cast<int64_t>(want.objects.size()));
  int64_t objectBytes = 0;
  for (const auto& [h, bytes] : want.objects) objectBytes += static_cast<int64_t>(bytes.size());
  EXPECT_EQ(sum->stats.newBytes, objectBytes);
  EXPECT_EQ(sum->stats.reusedChunks, chunks - static_cast<int64_t>(want.objects.size()));
  EXPECT_EQ(sum->sha256, base::Sha256Hex(manifest));
  EXPECT_EQ(sum->manifestKey, "manifests/1.0.json");
  EXPECT_FALSE(sum->existed);
  EXPECT_FALSE(sum->signedNow);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Programs keep their executable mark and empty folders are listed; both are content, so the
// same version cannot be published again without them.
TEST_F(ReleaseTest, ExecutableFilesAndEmptyFolders) {
  if constexpr (!platform::kExecutableBits) GTEST_SKIP() << "no executable bits on this system";
  WriteFile(game() + "/bin/helper", "#!/bin/sh\n");
  ASSERT_TRUE(platform::Chmod(game() + "/bin/helper", 0755));
  // Only the innermost empty folder is listed: "saves" holds "slot" and so is not empty, which is
  // why the manifest ends with "logs" and "saves/slot".
  ASSERT_TRUE(platform::MakeDirs(game() + "/saves/slot"));
  ASSERT_TRUE(platform::MakeDirs(game() + "/logs"));
  auto sum = Release(opts_);
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  const std::string manifest = ReadFile(key("manifests/1.0.json"));
  // The script is 10 bytes with its newline, small enough for a single chunk, so the file and the
  // chunk have the same digest.
  EXPECT_NE(manifest.find(R"({"path":"bin/helper","size":10,"sha256":")" +
                          base::Sha256Hex("#!/bin/sh\n") + R"(","chunks":[{"h":")" +
                          base::Sha256Hex("#!/bin/sh\n") + R"(","n":10}],"x":true})"),
            std::string::npos)
      << manifest;
  EXPECT_TRUE(manifest.ends_with("],\"dirs\":[\"logs\",\"saves/slot\"]}\n")) << manifest;
  auto m = patch::ParseManifest(manifest);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  for (const patch::File& f : m->Files) EXPECT_EQ(f.Exec, f.Path == "bin/helper") << f.Path;

  // The bytes stay the same and only the mark is lost, so this refusal can come from nothing else.
  ASSERT_TRUE(platform::Chmod(game() + "/bin/helper", 0644));
  auto again = Release(opts_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "version 1.0 is already published with other content (manifests/1.0.json); publish a "
            "new version");
  // Put back first, so that the next refusal is due to the missing folder alone.
  ASSERT_TRUE(platform::Chmod(game() + "/bin/helper", 0755));
  ASSERT_TRUE(platform::RemoveDir(game() + "/logs"));
  again = Release(opts_);
  ASSERT_FALSE(again.has_value());
  // With mark and folder both restored the content matches again, and the version counts as
  // already published.
  ASSERT_TRUE(platform::MakeDirs(game() + "/logs"));
  again = Release(opts_);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->existed);
}

// An empty folder is held to the manifest's path rules before any work.
TEST_F(ReleaseTest, RefusesAnEmptyFolderNoLauncherCanMake) {
  if constexpr (platform::kWindowsPaths) GTEST_SKIP() << "Windows holds no folder named CON";
  // The folder holds nothing, so no file path brings the name in; only the list of folders can
  // cause the refusal.
  ASSERT_TRUE(platform::MakeDirs(game() + "/data/CON"));
  auto sum = Release(opts_);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().message, R"(folder "data/CON": reserved device name)");
  // The names are checked before the store folder is made.
  EXPECT_FALSE(Exists(store()));
}

// Checks both signatures of a release, over the manifest and over the pointer, and that publishing
// to beta leaves stable alone.
TEST_F(ReleaseTest, SignsTheManifestBytes) {
  const std::string priv = base::Ed25519NewPrivateKey().value();
  opts_.privateKey = priv;
  opts_.channel = "beta";
  auto sum = Release(opts_);
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_TRUE(sum->signedNow);
  const std::string manifest = ReadFile(key("manifests/1.0.json"));
  const std::string sig = ReadFile(key("manifests/1.0.json.sig"));
  // An Ed25519 signature is 64 bytes: 128 hex digits and a newline make 129.
  ASSERT_EQ(sig.size(), 129u);
  EXPECT_EQ(sig.back(), '\n');
  const std::string raw = base::HexDecode(sig.substr(0, 128)).value();
  const std::string pub = base::Ed25519PublicKey(priv).value();
  EXPECT_TRUE(base::Ed25519Verify(pub, manifest, raw).value());
  // One added space must break it, which shows that the signature covers the file's bytes and not
  // its parsed content.
  EXPECT_FALSE(base::Ed25519Verify(pub, manifest + " ", raw).value());
  const std::string ptr = ReadFile(key("channels/beta.json"));
  EXPECT_EQ(ptr, pointer("1.0", manifest, 1, "beta"));
  EXPECT_FALSE(Exists(key("channels/stable.json")));
  // The pointer is signed too, over its exact bytes.
  EXPECT_TRUE(sum->pointer.signedNow);
  const std::string ptrSig = ReadFile(key("channels/beta.json.sig"));
  EXPECT_TRUE(patch::SignatureFileValid(pub, ptr, ptrSig)) << ptrSig;
  EXPECT_FALSE(patch::SignatureFileValid(pub, ptr + " ", ptrSig));
}

// Two entries may share a path when one is the self file; the flag keeps them apart, and the
// manifest's rule against repeated paths does not refuse them.
TEST_F(ReleaseTest, AddsTheSelfFile) {
  const std::string launcher = RandomBytes(1500, 9);
  WriteFile(tmp_.path() + "/build/launcher.exe", launcher);
  // An ordinary file of the same name lives in the game folder, the self file beside it.
  files_["RoDizudizi.exe"] = "game's own copy";
  WriteFile(game() + "/RoDizudizi.exe", files_["RoDizudizi.exe"]);
  opts_.self = tmp_.path() + "/build/launcher.exe";
  auto sum = Release(opts_);
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  auto m = patch::ParseManifest(ReadFile(key("manifests/1.0.json")));
  ASSERT_TRUE(m.has_value());
  // The five files of the fixture, the game's own copy and the launcher.
  ASSERT_EQ(m->Files.size(), 7u);
  EXPECT_EQ(m->Files[0].Path, "Game.exe");
  EXPECT_EQ(m->Files[1].Path, "RoDizudizi.exe");
  EXPECT_FALSE(m->Files[1].Self);
  // The self file comes last, although by path alone it would stand next to the game's own copy.
  const patch::File& self = m->Files.back();
  const patch::File want = expectedFile("RoDizudizi.exe", launcher, true);
  EXPECT_TRUE(self.Self);
  EXPECT_EQ(self.Path, want.Path);
  EXPECT_EQ(self.SHA256, want.SHA256);
  EXPECT_EQ(self.Size, 1500);
  EXPECT_EQ(self.Chunks.size(), want.Chunks.size());
  EXPECT_NE(ReadFile(key("manifests/1.0.json")).find(R"(,"self":true})"), std::string::npos);
}

// A second run of the same version must keep the manifest's bytes, add no objects and still move
// the pointer on.
TEST_F(ReleaseTest, SameContentAgainIsIdempotent) {
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string manifest = ReadFile(key("manifests/1.0.json"));
  const std::string ptr = ReadFile(key("channels/stable.json"));
  const auto objects = Objects(store());

  opts_.created = "2027-01-01T00:00:00Z";  // free text does not make other content
  // The first run used 2 threads. The result must not depend on how the work was shared out.
  opts_.threads = 1;
  auto again = Release(opts_);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->stats.newChunks, 0);
  // Every chunk the manifest lists was found in the store.
  EXPECT_EQ(again->stats.reusedChunks, again->stats.chunks);
  EXPECT_EQ(ReadFile(key("manifests/1.0.json")), manifest);
  // The pointer is written again, one step further in the channel's sequence.
  EXPECT_EQ(ptr, pointer("1.0", manifest, 1));
  EXPECT_EQ(ReadFile(key("channels/stable.json")), pointer("1.0", manifest, 2));
  EXPECT_EQ(Objects(store()), objects);
}

// Text-like bytes that zstd makes far smaller.
std::string textBytes(size_t n, uint64_t seed) {
  // A fixed seed gives the same bytes at each call, so the file on disk and the copy in files_
  // agree. The lines differ only in a number from 0 to 63.
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < n) out += "level" + std::to_string(rng() % 64) + ".spawn = 1\n";
  // The loop may overshoot by part of a line; this cuts the text to exactly n bytes.
  out.resize(n);
  return out;
}

// Each chunk's objects in the store: a compressed one for the chunks zstd shrinks by a tenth or
// more, holding exactly the chunk, and the raw one unless told to leave it out.
TEST_F(ReleaseTest, CompressedObjects) {
  // Written to disk and also to files_, because the loop below looks up each chunk's raw bytes
  // there.
  WriteFile(game() + "/data/levels.txt", textBytes(12000, 3));
  files_["data/levels.txt"] = textBytes(12000, 3);
  // Expected results follow from level and keepRaw alone: level 0 gives no compressed objects, and
  // keepRaw decides whether the raw twin of a compressed one exists.
  const struct {
    const char* name;
    int level;
    bool keepRaw;
  } cases[] = {{"default", base::kDefaultCompressLevel, false},
               {"level 19, raw copies kept", 19, true},
               {"level 1, below the probe's", 1, false},
               {"off", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store. Otherwise version 1.0 would already exist, and its
    // first manifest, with the lengths of the first case's level, would be kept.
    std::filesystem::remove_all(store());
    opts_.compressLevel = c.level;
    opts_.keepRaw = c.keepRaw;
    auto sum = Release(opts_);
    ASSERT_TRUE(sum.has_value()) << sum.error().message;
    auto m = patch::ParseManifest(ReadFile(key("manifests/1.0.json")));
    ASSERT_TRUE(m.has_value());
    const auto objects = Objects(store());
    int64_t compressed = 0, compressedBytes = 0;
    for (const patch::File& f : m->Files) {
      int64_t off = 0;
      for (const patch::Chunk& ch : f.Chunks) {
        // Chunks are listed in file order without gaps, so the sum of the earlier N is where this
        // one starts.
        const std::string raw =
            files_.at(std::string(f.Path)).substr(static_cast<size_t>(off), ch.N);
        off += ch.N;
        const auto z = objects.find(ch.H.Text() + ".zst");
        const bool text = f.Path == "data/levels.txt";
        // The random files and the six-byte one do not shrink enough, so whatever the level they
        // have only a raw object, even with keepRaw off.
        if (!text || c.level == 0) {
          EXPECT_EQ(ch.Z, 0) << f.Path;
          EXPECT_EQ(z, objects.end()) << f.Path;
          EXPECT_EQ(objects.at(ch.H.Text()), raw);
          continue;
        }
        ASSERT_NE(z, objects.end()) << f.Path;
        // Z is the stored object's exact length, the same figure Release compares before it moves
        // a channel.
        EXPECT_EQ(ch.Z, static_cast<int64_t>(z->second.size()));
        // At the level asked for, not at the probe's.
        EXPECT_EQ(z->second, base::Compress(raw, c.level).value());
        EXPECT_TRUE(ch.Compressed());
        // Told the chunk's raw length up front. The whole object is fed in one call, and Finish
        // confirms that the stream ended properly.
        base::Decompressor d(ch.N);
        std::string out;
        ASSERT_TRUE(d.Feed(z->second, [&](std::string_view p) {
          out.append(p);
          return base::Status{};
        }));
        ASSERT_TRUE(d.Finish());
        EXPECT_EQ(out, raw);
        // Present exactly when asked for: a missing raw copy is as much expected here as a kept
        // one.
        EXPECT_EQ(objects.contains(ch.H.Text()), c.keepRaw);
        ++compressed;
        compressedBytes += ch.Z;
      }
    }
    // Guards the loop itself: if no chunk had been compressed at a level above 0, the checks above
    // would have passed without testing anything.
    EXPECT_EQ(compressed > 0, c.level > 0);
    EXPECT_EQ(sum->stats.compressedChunks, compressed);
    EXPECT_EQ(sum->stats.compressedBytes, compressedBytes);
  }
}

// A store published without compressed objects gets them when a release with compression reuses
// its chunks; a later release finds them and records their lengths without compressing again.
TEST_F(ReleaseTest, CompressedObjectsForChunksAlreadyStored) {
  // Not added to files_, since this test compares manifests with each other and does not look up
  // raw bytes.
  WriteFile(game() + "/data/levels.txt", textBytes(12000, 3));
  opts_.compressLevel = 0;
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string plain = ReadFile(key("manifests/1.0.json"));
  EXPECT_EQ(plain.find(R"("z")"), std::string::npos);

  opts_.compressLevel = base::kDefaultCompressLevel;
  opts_.version = "1.1";
  auto second = Release(opts_);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // No chunk is new, yet compressed objects are made: the raw objects were there and only their
  // compressed forms were missing.
  EXPECT_EQ(second->stats.newChunks, 0);
  EXPECT_GT(second->stats.compressedChunks, 0);
  const std::string withZ = ReadFile(key("manifests/1.1.json"));

  opts_.version = "1.2";
  auto third = Release(opts_);
  ASSERT_TRUE(third.has_value()) << third.error().message;
  // Version 1.2 finds the compressed objects of 1.1, so it makes none, while its manifest still
  // carries their lengths, as the comparison below shows.
  EXPECT_EQ(third->stats.compressedChunks, 0);
  auto m1 = patch::ParseManifest(withZ);
  auto m2 = patch::ParseManifest(ReadFile(key("manifests/1.2.json")));
  ASSERT_TRUE(m1 && m2);
  // The version is the one field that should differ, so it is made equal before the two are
  // encoded and compared.
  m1->Version = m2->Version;
  EXPECT_EQ(patch::EncodeManifest(*m1), patch::EncodeManifest(*m2));

  // Republishing 1.0 with compression keeps its manifest, written without compressed lengths.
  opts_.version = "1.0";
  auto again = Release(opts_);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(ReadFile(key("manifests/1.0.json")), plain);
}

TEST_F(ReleaseTest, OtherContentUnderAPublishedVersionIsRefused) {
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string manifest = ReadFile(key("manifests/1.0.json"));
  const std::string ptr = ReadFile(key("channels/stable.json"));
  WriteFile(game() + "/data-x.txt", "changed\n");
  // Uses a channel without a pointer, so the test can tell that neither the old channel was moved
  // nor a new one created.
  opts_.channel = "beta";
  auto again = Release(opts_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "version 1.0 is already published with other content (manifests/1.0.json); publish a "
            "new version");
  EXPECT_EQ(ReadFile(key("manifests/1.0.json")), manifest);
  EXPECT_EQ(ReadFile(key("channels/stable.json")), ptr);
  EXPECT_FALSE(Exists(key("channels/beta.json")));
}

TEST_F(ReleaseTest, RefusesBadNamesAndLaunchFilesBeforeAnyWork) {
  // One refusal per case: an extra file, a launch path, a version or a channel is wrong and the
  // rest is valid, so the message can only come from that one.
  struct Case {
    std::string file;    // extra file to create, relative to the game folder
    std::string launch;  // launch path to use
    std::string version;
    std::string channel;
    std::string message;
    // A name that a Windows folder cannot hold as written (":", a final dot, another case of a
    // name already there): such a game folder exists on Linux only.
    bool posixName = false;
  };
  // Cases with a file test the walk and the manifest's rules; those without one test the launch
  // path, the version and the channel. "game.exe" is there because the launch file must match in
  // case as well, and "data/../Game.exe" because a path that would lead to a real file is still
  // refused.
  const Case cases[] = {
      {"bad:name.txt", "Game.exe", "1.0", "stable", R"(file "bad:name.txt": forbidden character)",
       true},
      {"dir./x.txt", "Game.exe", "1.0", "stable",
       R"(file "dir./x.txt": segment ends in space or dot)", true},
      {"DATA/Pack.pak", "Game.exe", "1.0", "stable",
       R"(file "data/pack.pak" appears twice (Windows paths ignore case))", true},
      // What no launcher installs: a Windows device name anywhere in a path, a file with the name
      // of a folder in another case, a name that is not UTF-8 (players would get U+FFFD).
      {"data/nul.txt", "Game.exe", "1.0", "stable", R"(file "data/nul.txt": reserved device name)",
       true},
      {"Con.tar.gz/x", "Game.exe", "1.0", "stable", R"(file "Con.tar.gz/x": reserved device name)",
       true},
      {"LPT1", "Game.exe", "1.0", "stable", R"(file "LPT1": reserved device name)", true},
      {"Data", "Game.exe", "1.0", "stable",
       R"(file "Data" has the name of the folder that holds file "data/dup.pak" (Windows paths ignore case))",
       true},
      {"caf\xE9.txt", "Game.exe", "1.0", "stable", R"(file "caf\xe9.txt": not valid UTF-8)", true},
      {"", "Game.exe", "aux", "stable",
       R"(version "aux" is not usable (it is a reserved device name))"},
      {"", "Game.exe", "CON", "stable",
       R"(version "CON" is not usable (it is a reserved device name))"},
      {"", "Game.exe", "1.0", "con",
       R"(channel "con" is not usable (it is a reserved device name))"},
      {"", "Game.exe", "1.0", "beta\r\nx",
       R"(channel "beta\r\nx" is not usable (it holds a control character))"},
      {"", "Missing.exe", "1.0", "stable", R"(launch file "Missing.exe" is not in the manifest)"},
      {"", "game.exe", "1.0", "stable", R"(launch file "game.exe" is not in the manifest)"},
      {"", "data/../Game.exe", "1.0", "stable", "launch path: bad segment"},
      {"", "Game.exe", "1/2", "stable",
       R"(version "1/2" is not usable (it must not be empty or hold "/", "\", ":" or ".."))"},
      {"", "Game.exe", "1.0", "../x",
       R"(channel "../x" is not usable (it must not be empty or hold "/", "\", ":" or ".."))"},
      {"", "Game.exe", "3.0\nx", "stable",
       R"(version "3.0\nx" is not usable (it holds a control character))"},
      {"", "Game.exe", "3.0 beta", "stable",
       R"(version "3.0 beta" is not usable (only letters, digits, ".", "_", "+" and "-" are allowed))"},
      {"", "Game.exe", "1#2", "stable",
       R"(version "1#2" is not usable (only letters, digits, ".", "_", "+" and "-" are allowed))"},
      {"", "Game.exe", "v\xc3\xa9", "stable",
       R"(version "vé" is not usable (only letters, digits, ".", "_", "+" and "-" are allowed))"},
  };
  for (const Case& c : cases) {
    if (c.posixName && platform::kWindowsPaths) continue;
    // A fresh folder for each case, so that bad files do not pile up and the store is known to be
    // absent before the run.
    testenv::TempDir tmp;
    const std::string g = tmp.path() + "/game";
    for (const auto& [path, bytes] : files_) WriteFile(g + "/" + path, bytes);
    if (!c.file.empty()) WriteFile(g + "/" + c.file, "x");
    // A copy, so that one case's settings do not reach the next.
    ReleaseOptions o = opts_;
    o.from = g;
    o.store = tmp.path() + "/store";
    o.launch = c.launch;
    o.version = c.version;
    o.channel = c.channel;
    auto sum = Release(o);
    ASSERT_FALSE(sum.has_value()) << c.message;
    EXPECT_EQ(sum.error().message, c.message);
    // Not even the empty store folder may exist, since the checks run before it is made.
    EXPECT_FALSE(Exists(o.store)) << c.message;
  }
}

// The next release would ship such a store as game files.
TEST_F(ReleaseTest, RefusesAStoreInsideTheGameFolder) {
  // Covers a folder directly inside, a path that gets there through "..", the game folder itself
  // with and without a final slash, and a folder deeper down that does not exist yet.
  for (const std::string& store :
       {game() + "/store", game() + "/data/../store", game(), game() + "/", game() + "/data/s"}) {
    SCOPED_TRACE(store);
    // A dry run writes nothing but is refused as well, so it does not announce a release that the
    // real run would turn down.
    for (const bool dry : {false, true}) {
      ReleaseOptions o = opts_;
      o.store = store;
      o.dryRun = dry;
      auto sum = Release(o);
      ASSERT_FALSE(sum.has_value());
      EXPECT_EQ(sum.error().message,
                fmt::format("store {} lies inside the game folder {}; give a store outside it",
                            base::Quote(store), base::Quote(game())));
    }
    // The refusal comes before the store is created, so no folder appears in the game either.
    EXPECT_FALSE(Exists(game() + "/store"));
    EXPECT_FALSE(Exists(game() + "/data/s"));
  }
  // A store beside it, whose name only begins like the game folder's, is fine.
  opts_.store = game() + "-store";
  auto sum = Release(opts_);
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
}

TEST_F(ReleaseTest, RefusesALinkOutOfTheGameFolder) {
  if (platform::kWindowsPaths)
    GTEST_SKIP() << "creating a symbolic link needs a privilege on Windows";
  WriteFile(tmp_.path() + "/secret.txt", "secret");
  // The target is relative to the link's own folder: from game/data, two steps up lead to the
  // temporary folder, where secret.txt lies beside the game.
  std::filesystem::create_symlink("../../secret.txt", game() + "/data/leak.txt");
  auto sum = Release(opts_);
  ASSERT_FALSE(sum.has_value());
  // Only the start is compared, so the test does not depend on what follows it in the message.
  EXPECT_TRUE(sum.error().message.starts_with(
      R"(file "data/leak.txt": symbolic link leads outside the game folder)"))
      << sum.error().message;
  EXPECT_FALSE(Exists(store()));
}

// Each step is in place before the step that names it: when a step fails, nothing after it was
// written. The obstacles are folders, not empty, where the step's file must go: the rename of its
// temporary file over them fails.
TEST_F(ReleaseTest, ALaterStepNeverPrecedesAnEarlierOne) {
  // The obstacle blocks one step. present lists what earlier steps must have left, absent what
  // later steps must not have written.
  struct Case {
    std::string obstacle;  // a folder created in the store
    std::string file;      // a file created in the store instead, if set
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // In publishing order: objects, manifest, manifest signature, pointer. The blocked path itself
  // is in neither list, because the obstacle already stands there and Exists would say nothing
  // about the step.
  const Case cases[] = {
      {"", "objects", {}, {"manifests/1.0.json", "manifests/1.0.json.sig", "channels/stable.json"}},
      {"manifests/1.0.json/x", "", {}, {"manifests/1.0.json.sig", "channels/stable.json"}},
      {"manifests/1.0.json.sig/x", "", {"manifests/1.0.json"}, {"channels/stable.json"}},
      {"channels/stable.json/x", "", {"manifests/1.0.json", "manifests/1.0.json.sig"}, {}},
  };
  for (const Case& c : cases) {
    testenv::TempDir tmp;
    ReleaseOptions o = opts_;
    o.store = tmp.path() + "/store";
    // Without a key there would be no signature step to block.
    o.privateKey = base::Ed25519NewPrivateKey().value();
    if (!c.obstacle.empty()) {
      ASSERT_TRUE(platform::MakeDirs(o.store + "/" + c.obstacle).has_value());
    }
    // A plain file where the folder for objects must go, so that no chunk can be stored.
    if (!c.file.empty()) WriteFile(o.store + "/" + c.file, "in the way");
    auto sum = Release(o);
    EXPECT_FALSE(sum.has_value()) << c.obstacle << c.file;
    for (const std::string& k : c.present) EXPECT_TRUE(Exists(o.store + "/" + k)) << k;
    for (const std::string& k : c.absent) EXPECT_FALSE(Exists(o.store + "/" + k)) << k;
  }
}

// Covers going back to an older version, starting a new channel, and each reason to refuse a
// version: not published, bad name, missing chunk, unreadable manifest.
TEST_F(ReleaseTest, PromotePointsAChannelAtAPublishedVersion) {
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string v1 = ReadFile(key("manifests/1.0.json"));
  WriteFile(game() + "/data-x.txt", "second release\n");
  opts_.version = "2.0";
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string v2 = ReadFile(key("manifests/2.0.json"));
  EXPECT_EQ(ReadFile(key("channels/stable.json")), pointer("2.0", v2, 2));

  // The same clock and expiry as the releases, so that pointer() can be used for the comparison.
  const PointerOptions at{"", kDefaultExpiryDays, opts_.now};
  auto sha = Promote(store(), "stable", "1.0", at);
  ASSERT_TRUE(sha.has_value()) << sha.error().message;
  EXPECT_EQ(sha->sha256, base::Sha256Hex(v1));
  // Going back to 1.0 still raises the number: the two releases took 1 and 2.
  EXPECT_EQ(sha->sequence, 3);
  EXPECT_EQ(ReadFile(key("channels/stable.json")), pointer("1.0", v1, 3));
  ASSERT_TRUE(Promote(store(), "beta", "2.0", at).has_value());
  // Each channel counts for itself, so the first pointer of beta has sequence 1 while stable is at
  // 3.
  EXPECT_EQ(ReadFile(key("channels/beta.json")), pointer("2.0", v2, 1, "beta"));

  auto missing = Promote(store(), "stable", "3.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "version 3.0 is not published (no manifests/3.0.json)");
  // The name is refused before any lookup, so the message is about the name and not about a
  // missing manifest.
  auto odd = Promote(store(), "stable", "1.0?");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(
      odd.error().message,
      R"(version "1.0?" is not usable (only letters, digits, ".", "_", "+" and "-" are allowed))");

  // A version whose chunks are not all in the store is not pointed at.
  auto m = patch::ParseManifest(v2).value();
  // Index 1 follows from byte order, after "Game.exe". Its text was changed for 2.0, so removing
  // this object leaves 1.0 complete.
  const patch::Chunk& gone = m.Files[1].Chunks[0];  // data-x.txt, only in 2.0
  ASSERT_TRUE(platform::Remove(key(patch::ObjectKey(gone.H))).has_value());
  auto incomplete = Promote(store(), "stable", "2.0");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().message, "version 2.0 is incomplete: " + patch::ObjectKey(gone.H) +
                                            " of file \"data-x.txt\" is missing");
  // Still the pointer from the earlier promote: the missing chunk was noticed before anything was
  // written.
  EXPECT_EQ(ReadFile(key("channels/stable.json")), pointer("1.0", v1, 3));

  // Placed by hand, since Release would not write such a manifest. The name is valid and the file
  // exists, so only parsing can fail.
  WriteFile(key("manifests/4.0.json"), "{\"format\":2}");
  auto bad = Promote(store(), "stable", "4.0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "manifests/4.0.json: manifest format 2 is not supported (this launcher reads 1)");
}

// Once a channel is signed, each move needs the key, going back included.
TEST_F(ReleaseTest, SignedChannelsAreSignedAgainAtEveryChange) {
  const std::string priv = base::Ed25519NewPrivateKey().value();
  const std::string pub = base::Ed25519PublicKey(priv).value();
  opts_.privateKey = priv;
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string v1 = ReadFile(key("manifests/1.0.json"));
  WriteFile(game() + "/data-x.txt", "second release\n");
  opts_.version = "2.0";
  ASSERT_TRUE(Release(opts_).has_value());

  // Rolling back is a promote: a new, higher sequence, signed again, with its own expiry.
  PointerOptions later{priv, 7, patch::ParseUTC("2026-03-01T00:00:00Z").value()};
  auto p = Promote(store(), "stable", "1.0", later);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  // Two releases came before, and the promote continues their count.
  EXPECT_EQ(p->sequence, 3);
  // Seven days from 2026-03-01, counted from the time given here and not from the releases.
  EXPECT_EQ(p->expires, "2026-03-08T00:00:00Z");
  EXPECT_TRUE(p->signedNow);
  const std::string ptr = ReadFile(key("channels/stable.json"));
  EXPECT_EQ(ptr, R"({"version":"1.0","manifest":"manifests/1.0.json","sha256":")" +
                     base::Sha256Hex(v1) +
                     R"(","channel":"stable","sequence":3,"expires":"2026-03-08T00:00:00Z"})"
                     "\n");
  EXPECT_TRUE(patch::SignatureFileValid(pub, ptr, ReadFile(key("channels/stable.json.sig"))));

  // Without the key a signed channel is left as it is.
  auto unsignedPromote = Promote(store(), "stable", "2.0");
  ASSERT_FALSE(unsignedPromote.has_value());
  EXPECT_EQ(unsignedPromote.error().message,
            "channel stable is signed (channels/stable.json.sig); give -key to sign its new "
            "pointer, since launchers that have seen it signed refuse an unsigned one");
  EXPECT_EQ(ReadFile(key("channels/stable.json")), ptr);

  // Expiries outside 1 to 3650 days are refused.
  for (int days : {0, -1, 3651}) {
    later.expiryDays = days;
    auto bad = Promote(store(), "stable", "2.0", later);
    ASSERT_FALSE(bad.has_value()) << days;
    EXPECT_EQ(bad.error().message,
              "an expiry of " + std::to_string(days) + " days is not from 1 to 3650");
  }
}

// Plants pointers by hand to reach states that would otherwise take far too many releases.
TEST_F(ReleaseTest, TheSequenceNumberHasAnEnd) {
  ASSERT_TRUE(Release(opts_).has_value());
  const std::string v1 = ReadFile(key("manifests/1.0.json"));
  const PointerOptions at{"", kDefaultExpiryDays, opts_.now};
  // One below the largest 64-bit signed number, so exactly one more pointer fits: the next promote
  // gets the largest, and the one after it is refused.
  WriteFile(key("channels/stable.json"),
            patch::EncodePointer(patch::Pointer{"1.0", "manifests/1.0.json", base::Sha256Hex(v1),
                                                "stable", 9223372036854775806, ""}));
  auto last = Promote(store(), "stable", "1.0", at);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(last->sequence, 9223372036854775807);
  auto past = Promote(store(), "stable", "1.0", at);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message,
            "channel stable has reached the largest sequence number (9223372036854775807)");

  // A pointer that does not decode leaves the sequence unknown: nothing is written.
  WriteFile(key("channels/stable.json"), R"({"sequence":"many"})");
  auto unknown = Promote(store(), "stable", "1.0", at);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message.starts_with(
      "the channel's sequence number is unknown: channels/stable.json: "))
      << unknown.error().message;
  // The unreadable pointer is left as found and is not replaced by one with a guessed number.
  EXPECT_EQ(ReadFile(key("channels/stable.json")), R"({"sequence":"many"})");
}

}  // namespace
}  // namespace publish
