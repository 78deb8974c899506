/*
 * Builds small signed stores in a temporary folder, damages them in one respect after another and
 * compares the problems Check reports with exact messages. The fixture publishes version 1.0
 * through Release and keeps the parsed manifest, from which the tests work out the store keys of
 * the objects they delete or alter. The tests then rewrite manifests, signatures or channel
 * pointers on disk and run Check again, so the files of the store are the only state that passes
 * between the two. The name tests at the end skip Release and encode manifests and pointers
 * themselves, which lets them store names under one fresh folder per case.
 */
#include "publish/check.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/compress.h"
#include "base/crypto.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/release.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::RandomBytes;
using testing::ReadFile;
using testing::WriteFile;

// Gives each test its own store, signing key pair and parsed 1.0 manifest. gtest constructs a new
// fixture object for each test, so damage done by one test never reaches the next.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_.path() + "/game/Game.exe", RandomBytes(2000, 1));
    WriteFile(tmp_.path() + "/game/data.pak", RandomBytes(6000, 2));
    priv_ = base::Ed25519NewPrivateKey().value();
    pub_ = base::Ed25519PublicKey(priv_).value();
    // ASSERT stops SetUp when publishing fails; the next line would otherwise parse a manifest
    // that was never written. The 4096 byte maximum forces the 6000 bytes of data.pak into at
    // least two chunks, and the low average makes more likely.
    ASSERT_TRUE(Release(releaseOptions("game", "1.0", {256, 1024, 4096})).has_value());
    manifest_ = patch::ParseManifest(ReadFile(key("manifests/1.0.json"))).value();
  }

  std::string store() const { return tmp_.path() + "/store"; }
  // Publishing the folder `from` below the temporary folder as version, signed.
  ReleaseOptions releaseOptions(const std::string& from, const std::string& version,
                                ChunkSizes sizes) const {
    ReleaseOptions o;
    o.store = store();
    o.from = tmp_.path() + "/" + from;
    o.version = version;
    o.launch = "Game.exe";
    o.privateKey = priv_;
    o.sizes = sizes;
    return o;
  }
  std::string key(std::string_view k) const { return store() + "/" + std::string(k); }
  // Works from the manifest as SetUp read it, so it names objects of version 1.0 even after a test
  // has changed files in the store. The indexes are not checked; callers assert the file order and
  // the number of chunks first.
  std::string objectKey(size_t file, size_t chunk) const {
    return patch::ObjectKey(manifest_.Files[file].Chunks[chunk].H);
  }

  CheckReport check(std::string_view channel = "", bool withKey = true) {
    // Without a key an empty publicKey is passed, which turns the demand for valid signatures off.
    auto r = Check({store(), std::string(channel), withKey ? pub_ : "", 2});
    EXPECT_TRUE(r.has_value());
    // A failed Check has been recorded by the EXPECT above; the empty report only lets the test go
    // on without reading a missing value.
    return r.value_or(CheckReport{});
  }

  testenv::TempDir tmp_;
  std::string priv_, pub_;
  patch::Manifest manifest_;
};

TEST_F(CheckTest, AFreshStoreHasNoProblems) {
  const CheckReport r = check();
  // problems[0] is evaluated only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(r.problems.empty()) << r.problems[0];
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.manifests, 1);
  size_t chunks = 0;
  for (const patch::File& f : manifest_.Files) chunks += f.Chunks.size();
  // Check counts distinct objects while the loop counts chunk entries. The two agree because the
  // files hold random bytes, so no two chunks are alike.
  EXPECT_EQ(r.objects, static_cast<int64_t>(chunks));
}

TEST_F(CheckTest, FindsMissingShortAndCorruptObjects) {
  // objectKey takes plain indexes, so these lines pin index 1 to data.pak and make sure chunks 0
  // to 2 exist before they are damaged.
  ASSERT_EQ(manifest_.Files[0].Path, "Game.exe");
  ASSERT_EQ(manifest_.Files[1].Path, "data.pak");
  ASSERT_GE(manifest_.Files[1].Chunks.size(), 3u);
  const std::string missing = objectKey(1, 0);
  const std::string shorter = objectKey(1, 1);
  const std::string corrupt = objectKey(1, 2);
  ASSERT_TRUE(platform::Remove(key(missing)).has_value());
  const std::string shortBytes = ReadFile(key(shorter));
  // Dropping one byte changes the hash as well, yet the expected message speaks of the length
  // alone: an object of the wrong size is not also reported as corrupt.
  WriteFile(key(shorter), shortBytes.substr(1));
  std::string bad = ReadFile(key(corrupt));
  // Flipping a single bit keeps the length, so only the hash can give this object away.
  bad[bad.size() / 2] ^= 1;
  WriteFile(key(corrupt), bad);

  std::vector<std::string> want = {
      missing + " is missing (file \"data.pak\" of version 1.0)",
      fmt::format("{} has {} bytes, the manifest says {} (file \"data.pak\" of version 1.0)",
                  shorter, shortBytes.size() - 1, shortBytes.size()),
      fmt::format("{} is corrupt: its bytes hash to {} (file \"data.pak\" of version 1.0)", corrupt,
                  base::Sha256Hex(bad)),
  };
  // Problems come in the order of the objects' names.
  std::vector<std::pair<std::string, std::string>> byName = {
      {missing, want[0]}, {shorter, want[1]}, {corrupt, want[2]}};
  // Object names come from the chunks' hashes, so their order is not known when the test is
  // written. Sorting the pairs by name carries each message along to the place where Check should
  // put it.
  std::sort(byName.begin(), byName.end());
  want.clear();
  for (auto& [k, p] : byName) want.push_back(p);
  EXPECT_EQ(check().problems, want);
}

// A chunk the manifest offers compressed needs its compressed object whole and right; its raw
// object may be absent, but is checked when present.
TEST_F(CheckTest, ChecksCompressedObjects) {
  std::string text;
  // Each line is 7 bytes long, so the loop stops after 572 lines with 4004 bytes. That is below
  // the 4096 byte minimum chosen below, so the file stays one chunk, and such repetitive text
  // compresses well.
  for (int i = 0; text.size() < 4000; ++i) text += "line " + std::to_string(i % 7) + "\n";
  WriteFile(tmp_.path() + "/game2/Game.exe", text);
  ReleaseOptions o = releaseOptions("game2", "2.0", {4096, 4096, 4096});
  o.keepRaw = true;  // the cases below need the raw bytes, and a store that holds both
  ASSERT_TRUE(Release(o).has_value());
  const patch::Chunk c =
      patch::ParseManifest(ReadFile(key("manifests/2.0.json"))).value().Files[0].Chunks[0];
  // The cases are meaningless unless the manifest offers this chunk compressed, so the test stops
  // here if it does not.
  ASSERT_TRUE(c.Compressed());
  const std::string zkey = patch::ZObjectKey(c.H), rawKey = patch::ObjectKey(c.H);
  const std::string z = ReadFile(key(zkey)), raw = ReadFile(key(rawKey));
  const std::string where = " (file \"Game.exe\" of version 2.0)";
  std::string flipped = z;
  // The first byte belongs to the magic number that opens a zstd frame. Changing it leaves the
  // length right, so the check gets as far as decompressing and reports the decoder's own message.
  flipped[0] ^= 1;
  const struct {
    const char* name;
    // An absent value differs from an empty string: the first leaves no file at all, the second
    // would write a file of zero bytes.
    std::optional<std::string> zBytes, rawBytes;  // none: the object is deleted
    std::vector<std::string> want;
  } cases[] = {
      {"whole", z, raw, {}},
      {"no raw object", z, std::nullopt, {}},
      {"no compressed object", std::nullopt, raw, {zkey + " is missing" + where}},
      {"garbage",
       flipped,
       raw,
       {zkey + " is corrupt: not valid zstd data (Unknown frame descriptor)" + where}},
      {"short",
       z.substr(1),
       raw,
       {fmt::format("{} has {} bytes, the manifest says {}{}", zkey, z.size() - 1, z.size(),
                    where)}},
      {"bad raw beside a good compressed one",
       z,
       raw + "x",
       {fmt::format("{} has {} bytes, the manifest says {}{}", rawKey, raw.size() + 1, raw.size(),
                    where)}},
  };
  // Both objects are deleted before each case and only those it supplies are written back, so the
  // cases do not depend on their order. The results of the removals are ignored because an earlier
  // case may have left an object absent.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    (void)platform::Remove(key(zkey));
    (void)platform::Remove(key(rawKey));
    if (cs.zBytes) WriteFile(key(zkey), *cs.zBytes);
    if (cs.rawBytes) WriteFile(key(rawKey), *cs.rawBytes);
    EXPECT_EQ(check("", true).problems, cs.want);
  }
}

TEST_F(CheckTest, FindsABadSignature) {
  const std::string other = base::Ed25519NewPrivateKey().value();
  // The signature is well formed and covers the right bytes; only the key behind it is wrong. This
  // separates a failed verification from a signature that cannot be read.
  const std::string sig = base::Ed25519Sign(other, ReadFile(key("manifests/1.0.json"))).value();
  WriteFile(key("manifests/1.0.json.sig"), base::HexEncode(sig) + "\n");
  const std::vector<std::string> want = {
      "channel stable: manifests/1.0.json.sig is not a valid signature of manifests/1.0.json "
      "under the public key"};
  EXPECT_EQ(check().problems, want);
  // The bad signature file is still in place here, so this shows that it is not judged when no
  // public key is given.
  EXPECT_TRUE(check("", false).problems.empty()) << "without a key no signature is needed";

  // Text that is not hex gets the same message as a signature by the wrong key, while a deleted
  // file gets one of its own.
  WriteFile(key("manifests/1.0.json.sig"), "not hex\n");
  EXPECT_EQ(check().problems, want);
  ASSERT_TRUE(platform::Remove(key("manifests/1.0.json.sig")).has_value());
  EXPECT_EQ(check().problems,
            std::vector<std::string>{"channel stable: manifests/1.0.json.sig is missing"});
}

TEST_F(CheckTest, FindsADigestMismatch) {
  const std::string bytes = ReadFile(key("manifests/1.0.json"));
  // A trailing space leaves the JSON's meaning alone but changes its digest, which is taken over
  // the raw bytes. The old signature no longer fits these bytes either, yet only the digest
  // problem is expected.
  WriteFile(key("manifests/1.0.json"), bytes + " ");
  const std::vector<std::string> want = {
      fmt::format("channel stable: manifests/1.0.json has SHA-256 {}, the pointer names {}",
                  base::Sha256Hex(bytes + " "), base::Sha256Hex(bytes))};
  EXPECT_EQ(check().problems, want);
}

TEST_F(CheckTest, FindsBadPointersAndManifests) {
  const std::string sha = base::Sha256Hex(ReadFile(key("manifests/1.0.json")));
  // A case with manifest text gets its pointer built in the loop, with the right digest, so the
  // check gets past the digest to the manifest itself. A case without it writes its pointer text
  // as it stands.
  struct Case {
    std::string channel;
    std::string pointer;
    std::string manifest;  // written as manifests/<version>.json when set
    std::string version;
    std::string problem;
  };
  // Cases a to d fail at the pointer or at finding its manifest: no JSON, a wrong manifest path, a
  // malformed digest, an absent version. Cases e and f have a matching digest and fail on content.
  // In f the file is stored as version 6 but declares 8.
  const Case cases[] = {
      {"a", "<html>", "", "", "channel a: invalid JSON at byte 0: "},
      {"b", R"({"version":"1.0","manifest":"Manifests/1.0.json","sha256":")" + sha + "\"}", "", "",
       "channel b points at a bad manifest"},
      {"c", R"({"version":"1.0","manifest":"manifests/1.0.json","sha256":"ABC"})", "", "",
       "channel c points at a bad manifest"},
      {"d", R"({"version":"9","manifest":"manifests/9.json","sha256":")" + sha + "\"}", "", "",
       "channel d: manifests/9.json is missing"},
      {"e", "", R"({"format":1,"version":"7","launch":"x","files":null})", "7",
       "channel e: manifests/7.json: launch file \"x\" is not in the manifest"},
      {"f", "",
       R"({"format":1,"version":"8","launch":"x","files":[{"path":"x","size":0,)"
       R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})",
       "6", "channel f: manifests/6.json declares version \"8\", the pointer names \"6\""},
  };
  for (const Case& c : cases) {
    std::string pointer = c.pointer;
    if (!c.manifest.empty()) {
      WriteFile(key(patch::ManifestKey(c.version)), c.manifest);
      // The digest is computed from the very bytes written above; any difference would be reported
      // as a mismatch and hide the problem the case is about.
      pointer = R"({"version":")" + c.version + R"(","manifest":")" +
                patch::ManifestKey(c.version) + R"(","sha256":")" + base::Sha256Hex(c.manifest) +
                "\"}";
    }
    WriteFile(key(patch::ChannelKey(c.channel)), pointer);
    auto r = Check({store(), c.channel, "", 1});
    ASSERT_TRUE(r.has_value());
    // Exactly one problem is required, and ASSERT also protects the reads of problems[0] below.
    ASSERT_EQ(r->problems.size(), 1u) << c.channel;
    // A message that ends in a colon and a space is compared as a prefix only.
    if (c.problem.ends_with(": ")) {  // the JSON reader's own words follow
      EXPECT_TRUE(r->problems[0].starts_with(c.problem)) << r->problems[0];
    } else {
      EXPECT_EQ(r->problems[0], c.problem);
    }
  }
  // All channels at once: the good one and the six bad ones.
  const CheckReport all = check("", false);
  // Seven is stable from SetUp plus a to f, whose pointers all stay in the store after the loop.
  // Stable adds no problem, so six remain.
  EXPECT_EQ(all.channels, 7);
  EXPECT_EQ(all.problems.size(), 6u);
}

TEST_F(CheckTest, ProvesSignedChannelPointers) {
  const std::string v1 = ReadFile(key("manifests/1.0.json"));
  const std::string sha = base::Sha256Hex(v1);
  const std::string otherKey = base::Ed25519NewPrivateKey().value();
  // Only the channel, sequence and expiry vary. Version, path and digest keep naming the intact
  // 1.0 manifest, so a reported problem can come only from the pointer or its signature.
  const auto pointer = [&](std::string channel, int64_t sequence, std::string expires) {
    return patch::EncodePointer(patch::Pointer{"1.0", "manifests/1.0.json", sha, std::move(channel),
                                               sequence, std::move(expires)});
  };
  const auto sig = [](const std::string& k, const std::string& bytes) {
    return base::HexEncode(base::Ed25519Sign(k, bytes).value()) + "\n";
  };
  // Far enough ahead that the cases meant to be valid do not expire as the years pass.
  const std::string later = "2999-01-01T00:00:00Z";
  struct Case {
    std::string name;
    std::string pointer;
    std::optional<std::string> signedWith;  // the key that signs it; none: no signature file
    bool withPubKey;
    std::vector<std::string> problems;
  };
  // Without a key the bare two-argument pointer passes unsigned, though it gives no sequence or
  // expiry. The pointer that names its channel and comes with a signature file is held to both
  // members even without a key, and gets one problem for each.
  const Case cases[] = {
      {"signed", pointer("stable", 4, later), priv_, true, {}},
      {"unsigned, from before signed channels",
       patch::EncodePointer("1.0", sha),
       std::nullopt,
       false,
       {}},
      {"unsigned, checked with a key",
       patch::EncodePointer("1.0", sha),
       std::nullopt,
       true,
       {"channel stable: channels/stable.json.sig is missing (the pointer is not signed)"}},
      {"signed with another key",
       pointer("stable", 4, later),
       otherKey,
       true,
       {"channel stable: channels/stable.json.sig is not a valid signature of "
        "channels/stable.json under the public key"}},
      {"signed for another channel",
       pointer("beta", 4, later),
       priv_,
       true,
       {"channel stable: the pointer names channel \"beta\""}},
      {"no sequence, no expiry",
       pointer("stable", 0, ""),
       priv_,
       false,
       {"channel stable: the pointer has no sequence number",
        "channel stable: the pointer's expiry time \"\" is not valid"}},
      {"expired",
       pointer("stable", 4, "2020-01-01T00:00:00Z"),
       priv_,
       true,
       {"channel stable: the pointer's signature expired at 2020-01-01T00:00:00Z; promote its "
        "version again to renew it"}},
  };
  for (const Case& c : cases) {
    WriteFile(key("channels/stable.json"), c.pointer);
    (void)platform::Remove(key("channels/stable.json.sig"));
    // The old signature is removed first because a file left by SetUp or by the case before would
    // turn an unsigned case into a wrongly signed one.
    if (c.signedWith) WriteFile(key("channels/stable.json.sig"), sig(*c.signedWith, c.pointer));
    const CheckReport r = check("stable", c.withPubKey);
    EXPECT_EQ(r.problems, c.problems) << c.name;
  }
}

// Stores published before the publisher held releases to the launcher's name rules: each shape
// is one that every launcher refuses, or installs under another name.
TEST(CheckNamesTest, ReportsWhatNoLauncherInstalls) {
  // Encodes a manifest straight from the given names, so they reach the store without passing
  // through Release. Game.exe is put in front of them to satisfy the rule that the launch file
  // must be listed. Files of size 0 have no chunks, so the store needs no objects.
  const auto release = [](std::string_view version, const std::vector<std::string>& paths) {
    patch::Manifest m;
    m.Format = patch::kManifestFormat;
    m.Version = std::string(version);
    m.Launch = "Game.exe";
    std::vector<std::string> all = {"Game.exe"};
    all.insert(all.end(), paths.begin(), paths.end());
    for (const std::string& p : all) {
      m.Files.push_back({.Path = patch::PathText(p), .Size = 0, .SHA256 = base::Sha256Hex("")});
    }
    return m;
  };
  struct Case {
    std::string name;
    std::string channel;
    std::string version;
    std::vector<std::string> paths;
    std::string manifestBytes;  // empty: the encoded release
    std::string problem;
    // Set where the version or channel itself becomes a file name in the store, such as aux or
    // con. Names that appear only inside a manifest need no such care.
    bool posixName = false;  // a store that a Windows folder cannot hold
  };
  // A file's name written as raw bytes that are not UTF-8.
  const std::string rawName =
      fmt::format(R"({{"format":1,"version":"1.0","launch":"Game.exe","files":[)"
                  R"({{"path":"Game.exe","size":0,"sha256":"{0}"}},{{"path":"caf)"
                  "\xE9"
                  R"(.txt","size":0,"sha256":"{0}"}}]}})",
                  base::Sha256Hex(""));
  // The raw byte E9 and a stored U+FFFD lead to the same message, since reading the manifest turns
  // the bad byte into U+FFFD. The line break in a version is shown escaped in the message, which
  // keeps each problem on one line.
  const Case cases[] = {
      {"device name",
       "stable",
       "1.0",
       {"data/nul.txt"},
       "",
       R"(channel stable: manifests/1.0.json: file "data/nul.txt": reserved device name)"},
      {"device name as a folder",
       "stable",
       "1.0",
       {"aux/readme.txt"},
       "",
       R"(channel stable: manifests/1.0.json: file "aux/readme.txt": reserved device name)"},
      {"file and folder in another case",
       "stable",
       "1.0",
       {"Data", "data/x.pak"},
       "",
       R"(channel stable: manifests/1.0.json: file "Data" has the name of the folder that holds )"
       R"(file "data/x.pak" (Windows paths ignore case))"},
      {"a name published as U+FFFD",
       "stable",
       "1.0",
       {"caf\xEF\xBF\xBD.txt"},
       "",
       "channel stable: manifests/1.0.json: file \"caf\xEF\xBF\xBD.txt\": the name holds U+FFFD, "
       "which stands for bytes that were not valid UTF-8"},
      {"a name that is not UTF-8 in the manifest",
       "stable",
       "1.0",
       {},
       rawName,
       "channel stable: manifests/1.0.json: file \"caf\xEF\xBF\xBD.txt\": the name holds U+FFFD, "
       "which stands for bytes that were not valid UTF-8"},
      {"device name as version",
       "stable",
       "aux",
       {},
       "",
       R"(channel stable: version "aux" is not usable (it is a reserved device name))",
       true},
      {"control character in the version",
       "stable",
       "1.0\n2",
       {},
       "",
       R"(channel stable: version "1.0\n2" is not usable (it holds a control character))",
       true},
      {"device name as channel",
       "con",
       "1.0",
       {},
       "",
       R"(channel "con" is not usable (it is a reserved device name))",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixName && platform::kWindowsPaths) continue;
    // A new folder per case leaves exactly one channel in the store, so checking all channels, as
    // done below, yields that case's problem alone.
    testenv::TempDir tmp;
    const std::string store = tmp.path() + "/store";
    // The newline is added before hashing, so the pointer's digest covers the same bytes that are
    // written.
    const std::string bytes = c.manifestBytes.empty()
                                  ? patch::EncodeManifest(release(c.version, c.paths)) + "\n"
                                  : c.manifestBytes;
    WriteFile(store + "/" + patch::ManifestKey(c.version), bytes);
    WriteFile(store + "/" + patch::ChannelKey(c.channel),
              patch::EncodePointer(c.version, base::Sha256Hex(bytes)));
    auto r = Check({store, "", "", 2});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->problems, std::vector<std::string>{c.problem});
  }
}

}  // namespace
}  // namespace publish
