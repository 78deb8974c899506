// The store's trust files against the attacks they are for: a store written by the publisher's
// commands, served on loopback, changed the way an attacker who holds a stolen key and serves the
// store would change it, and read by the launcher's update run.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "base/crypto.h"
#include "base/key_id.h"
#include "patch/manifest.h"
#include "patch/signature.h"
#include "patch/store.h"
#include "patch/trust.h"
#include "patch/trust_files.h"
#include "patch/update.h"
#include "publish/cli.h"
#include "publish/keys.h"
#include "publish/test_fixture.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::ReadFile;
using testing::run;
using testing::WriteFile;

// One Ed25519 key in each form the tests need: the file's path for command lines, the private key
// for signing directly, the hex public key for command options, and the id that the expected
// messages name.
struct key {
  std::string file;
  // What ReadKeyFile returns. The tests hand it to patch::SignatureLine to sign bytes that the
  // publisher's commands would not sign for them.
  std::string priv;
  std::string pub;  // raw
  std::string hex;
  std::string id;
};

// Keeps a publisher's store, copies of it for the thief, and one install root that lasts through
// the whole test. What an update run records there is still in force at the next run, and several
// tests depend on that memory.
class TrustThreats : public ::testing::Test {
 protected:
  key newKey(const std::string& name) {
    key k;
    k.file = keysDir.path() + "/" + name;
    const testing::ran r = run({"keygen", "-out", k.file});
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in a function
    // that returns void.
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // keygen prints the public key first. Its 32 bytes make 64 hex digits, so the cut drops
    // whatever the command prints after them.
    k.hex = r.out.substr(0, 64);
    k.priv = ReadKeyFile(k.file).value();
    k.pub = base::Ed25519PublicKey(k.priv).value();
    k.id = base::KeyId(k.pub);
    return k;
  }

  std::string store() const { return storeDir.path() + "/store"; }

  // Publishes version with a game file holding text, signed with k.
  void release(const std::string& version, const key& k, const std::string& text) {
    // A folder for each version, so that a release holds its own game.sh and nothing from an
    // earlier one.
    const std::string game = gameDir.path() + "/" + version;
    WriteFile(game + "/game.sh", text);
    const testing::ran r = run({"release", "-store", store(), "-from", game, "-version", version,
                                "-launch", "game.sh", "-key", k.file, "-compress", "0"});
    // A failed ASSERT here leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_EQ(r.code, kExitOk) << r.err;
  }

  // The list replaces the one before it: after delegate(root, {&k1}), a call with {&k2} alone
  // revokes k1. The new delegation also takes the next version, so the second call in a test
  // writes version 2.
  void delegate(const key& root, const std::vector<const key*>& keys) {
    std::string list;
    // The comma goes before the second and later keys only: two keys with hex A and B give "A,B".
    for (const key* k : keys) list += (list.empty() ? "" : ",") + k->hex;
    const testing::ran r =
        run({"delegate", "-store", store(), "-root-key", root.file, "-release-pubkey", list});
    ASSERT_EQ(r.code, kExitOk) << r.err;
  }

  // One update run of a launcher built with rootPub, on install root dir.
  base::Result<patch::UpdateResult> update(const std::string& rootPub,
                                           const std::string& dir = "") {
    patch::Options o;
    // An empty dir means the shared install root, so repeated calls act as successive starts of
    // one installed launcher.
    o.Root = dir.empty() ? installDir.path() : dir;
    o.BaseURL = server.URL();
    o.PubKey = rootPub;
    // Few tries and a tiny pause keep the runs that are meant to fail short.
    o.Retries = 1;
    o.Backoff = std::chrono::milliseconds(1);
    // The text is copied into a string, as the view need not outlive the call. Lines pile up over
    // all runs of a test until it clears them.
    o.Log = [this](std::string_view s) { logs.emplace_back(s); };
    return patch::Update(base::Context(), o);
  }

  // Looks at the shared install root only; a run given another dir has to be checked through its
  // own path.
  std::string installedText() const { return ReadFile(installDir.path() + "/game/game.sh"); }

  // A copy of the store as it is now, for an attacker to serve later.
  std::string snapshot(const std::string& name) const {
    const std::string to = storeDir.path() + "/" + name;
    // Without an overwrite option, copy throws when a file is already there, so a name can be used
    // again only after its folder has been removed.
    std::filesystem::copy(store(), to, std::filesystem::copy_options::recursive);
    return to;
  }

  // Overwrites the channel pointer in dir with one signed by k, at sequence and for version.
  void forgePointer(const std::string& dir, const std::string& version, int64_t sequence,
                    const key& k) {
    // The manifest of version must already be in dir. The pointer is built from its real bytes and
    // expires 30 days ahead, which leaves the signing key and the sequence as the things a
    // launcher can object to.
    const std::string manifest = ReadFile(dir + "/manifests/" + version + ".json");
    const std::string bytes = patch::EncodePointer(patch::Pointer{
        version, patch::ManifestKey(version), patch::Hex(manifest), "stable", sequence,
        patch::FormatUTC(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
            std::chrono::days(30))});
    WriteFile(dir + "/channels/stable.json", bytes);
    // Signs the same bytes that were written above; encoding the pointer a second time could pick
    // up a later clock second and no longer match.
    WriteFile(dir + "/channels/stable.json.sig", patch::SignatureLine(k.priv, bytes).value());
  }

  // The store and its snapshots are sibling folders in storeDir, while the key files stay in
  // keysDir, so a snapshot never carries a private key.
  testenv::TempDir keysDir, storeDir, gameDir, installDir;
  testenv::StoreServer server;
  std::vector<std::string> logs;
};

// Here the thief serves the newest delegation honestly, so the refusal must come from k1 missing
// in its list, not from an outdated trust file.
TEST_F(TrustThreats, AReleaseSignedWithARevokedKeyIsRefused) {
  const key root = newKey("root"), k1 = newKey("k1"), k2 = newKey("k2");
  delegate(root, {&k1});
  release("1.0", k1, "one");
  server.ServeDir(store());
  ASSERT_TRUE(update(root.pub)) << logs.back();
  // The thief keeps k1 and a copy of the store from before the publisher moves on.
  const std::string thief = snapshot("thief");
  delegate(root, {&k2});
  // The publisher's own tool refuses the revoked key.
  const std::string game = gameDir.path() + "/2.0";
  // Written by hand instead of through release(), which asserts success; the first use of this
  // folder is meant to fail.
  WriteFile(game + "/game.sh", "evil");
  const testing::ran refused = run({"release", "-store", store(), "-from", game, "-version", "2.0",
                                    "-launch", "game.sh", "-key", k1.file});
  EXPECT_EQ(refused.code, kExitFailure);
  // Version 2, because delegate has run twice. The message names both the refused key and the one
  // now listed.
  EXPECT_EQ(refused.err, "error: key " + k1.id +
                             " is not one the store's key delegation (version 2) lists (" + k2.id +
                             "); sign with a listed key, or run delegate\n");
  // The thief publishes with k1 in the copy and serves the publisher's new delegation with it.
  const testing::ran evil = run({"release", "-store", thief, "-from", game, "-version", "2.0",
                                 "-launch", "game.sh", "-key", k1.file});
  ASSERT_EQ(evil.code, kExitOk) << evil.err;
  // Only after the thief's release: the copy still held delegation 1, which lists k1, and with
  // delegation 2 in place the command would refuse k1 as it did above. The file and its signature
  // have to move together.
  for (const char* k : {"keys/delegation.json", "keys/delegation.json.sig"}) {
    WriteFile(thief + "/" + k, ReadFile(store() + "/" + k));
  }
  server.ServeDir(thief);
  auto got = update(root.pub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "channel stable is signed by key " + k1.id +
                                     ", which the publisher has revoked; refusing it");
  // The refused run must leave the game that was installed before it untouched.
  EXPECT_EQ(installedText(), "one");
}

// The launcher's own memory is tested here: what the thief serves is consistent in itself, and
// only the install root knows that a newer delegation exists.
TEST_F(TrustThreats, AnOldDelegationServedAgainLeavesTheStolenKeyRevoked) {
  const key root = newKey("root"), k1 = newKey("k1"), k2 = newKey("k2");
  delegate(root, {&k1});
  release("1.0", k1, "one");
  server.ServeDir(store());
  ASSERT_TRUE(update(root.pub)) << logs.back();
  const std::string thief = snapshot("thief");  // delegation 1, which lists k1
  delegate(root, {&k2});
  release("2.0", k2, "two");
  // This run is what shows delegation 2 to the install. Without it the launcher would know only
  // delegation 1, under which k1 is still a listed key.
  ASSERT_TRUE(update(root.pub)) << logs.back();
  EXPECT_EQ(installedText(), "two");
  // The old delegation and a new release signed with k1, served over the store.
  const std::string game = gameDir.path() + "/3.0";
  WriteFile(game + "/game.sh", "evil");
  ASSERT_EQ(run({"release", "-store", thief, "-from", game, "-version", "3.0", "-launch", "game.sh",
                 "-key", k1.file})
                .code,
            kExitOk);
  // 1000 is far above what a store with two releases reaches, so the pointer cannot be turned down
  // merely for an old sequence.
  forgePointer(thief, "3.0", 1000, k1);
  server.ServeDir(thief);
  auto got = update(root.pub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "channel stable is signed by key " + k1.id +
                                     ", which the publisher has revoked; refusing it");
  EXPECT_EQ(installedText(), "two");
  // The older delegation is logged and passed over rather than ending the run; the error above
  // comes from the pointer's key. std::find compares the whole line, so the wording must match
  // exactly.
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "the store serves key delegation 1, older than 2, which stays in force"),
            logs.end());
}

TEST_F(TrustThreats, ForgedDelegationsAndRootStatementsAreRefused) {
  const key root = newKey("root"), k1 = newKey("k1"), thiefKey = newKey("thief");
  delegate(root, {&k1});
  release("1.0", k1, "one");
  server.ServeDir(store());
  ASSERT_TRUE(update(root.pub)) << logs.back();
  const auto expires =
      patch::FormatUTC(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::days(30));
  // Version 2 follows the published delegation 1, and root version 1 is the one in force, so the
  // signature is the only thing wrong with it. It would make the thief's key a release key.
  const std::string delegation =
      patch::EncodeDelegation({"delegation", patch::kTrustFormat, 2, 1, {thiefKey.hex}, expires});
  // Would make the thief's key root version 2. A root statement needs the signatures of both the
  // old and the new root.
  const std::string statement =
      patch::EncodeRootStatement({"root", patch::kTrustFormat, 2, root.hex, thiefKey.hex});
  struct forgery {
    std::string name;
    std::string key;  // the trust file replaced
    std::string bytes;
    std::string sig;
    std::string message;
  };
  // The two delegation cases use a signer other than the root. The two root statement cases each
  // leave out one of the required signatures: first the old root's, then the new key's.
  const forgery cases[] = {
      {"a delegation signed by a release key", "keys/delegation.json", delegation,
       patch::SignatureLine(k1.priv, delegation).value(),
       "the key delegation keys/delegation.json (version 2) is not signed by the root key " +
           root.id + "; refusing it"},
      {"a delegation signed by the thief's key", "keys/delegation.json", delegation,
       patch::SignatureLine(thiefKey.priv, delegation).value(),
       "the key delegation keys/delegation.json (version 2) is not signed by the root key " +
           root.id + "; refusing it"},
      {"a root statement signed by a release key and the new key", "keys/root/2.json", statement,
       patch::SignatureLine(k1.priv, statement).value() +
           patch::SignatureLine(thiefKey.priv, statement).value(),
       "the root statement keys/root/2.json is not signed by the root key " + root.id +
           "; refusing it"},
      {"a root statement signed by the old root alone", "keys/root/2.json", statement,
       patch::SignatureLine(root.priv, statement).value(),
       "the root statement keys/root/2.json is not signed by its new key " + thiefKey.id +
           "; refusing it"},
  };
  for (const forgery& c : cases) {
    const std::string dir = snapshot("forged");
    WriteFile(dir + "/" + c.key, c.bytes);
    WriteFile(dir + "/" + c.key + ".sig", c.sig);
    // The pointer is signed with the key that the forged files try to bring in. The expected
    // messages name the trust file, not the channel, so that file must be judged before the
    // pointer.
    forgePointer(dir, "1.0", 50, thiefKey);
    server.ServeDir(dir);
    auto got = update(root.pub);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(installedText(), "one");
    // The publisher's check, run on the same folder, has to find the forgery as well. Only the
    // start of its output is compared, which fits delegations and root statements alike.
    const testing::ran check = run({"check", "-store", dir, "-pubkey", root.hex});
    EXPECT_EQ(check.code, kExitFailure) << c.name;
    EXPECT_TRUE(check.err.starts_with("problem: keys/")) << c.name << ": " << check.err;
    // The next case takes its snapshot under the same name, and the copy would fail on files left
    // here.
    std::filesystem::remove_all(dir);
  }
}

TEST_F(TrustThreats, ALauncherFollowsTheRootToItsNewKey) {
  const key root1 = newKey("root1"), root2 = newKey("root2"), k1 = newKey("k1"), k2 = newKey("k2");
  delegate(root1, {&k1});
  release("1.0", k1, "one");
  server.ServeDir(store());
  ASSERT_TRUE(update(root1.pub)) << logs.back();
  // Rotation also reissues the delegation: k1 stays the release key, but the list becomes version
  // 2, signed by the new root.
  const testing::ran rotated =
      run({"rotate-root", "-store", store(), "-root-key", root1.file, "-new-root-key", root2.file});
  ASSERT_EQ(rotated.code, kExitOk) << rotated.err;
  EXPECT_EQ(rotated.out, "root version 2: root key " + root2.id + " replaces " + root1.id +
                             "\nkey delegation 2 (root version 2): release keys " + k1.id +
                             ", signed by the new root\n");
  // The old root can no longer delegate; the new one can.
  const testing::ran old =
      run({"delegate", "-store", store(), "-root-key", root1.file, "-release-pubkey", k2.hex});
  EXPECT_EQ(old.err, "error: the key " + root1.id + " is not the store's current root key " +
                         root2.id + " (root version 2)\n");
  delegate(root2, {&k2});
  release("2.0", k2, "two");
  const testenv::TempDir freshDir;  // an install that starts with the new root
  // Both launchers are built with root1's key. The shared install has already run under root
  // version 1, the fresh one has no state at all, and both must reach root2 through the statement
  // in the store.
  for (const std::string& dir : {installDir.path(), freshDir.path()}) {
    logs.clear();
    auto got = update(root1.pub, dir);
    ASSERT_TRUE(got) << dir << ": " << (got ? "" : got.error().message);
    EXPECT_EQ(got->To, "2.0");
    EXPECT_EQ(ReadFile(dir + "/game/game.sh"), "two");
  }
  // A launcher that has followed the rotation refuses what the old root signs.
  const std::string forged = snapshot("forged");
  // Version 9 is above the store's 3 and k1 is listed, so neither age nor the pointer's key
  // explains a refusal. What remains is the root field, 1, when the launcher has reached root
  // version 2.
  const std::string d = patch::EncodeDelegation(
      {"delegation", patch::kTrustFormat, 9, 1, {k1.hex}, "2099-01-01T00:00:00Z"});
  WriteFile(forged + "/keys/delegation.json", d);
  WriteFile(forged + "/keys/delegation.json.sig", patch::SignatureLine(root1.priv, d).value());
  forgePointer(forged, "1.0", 99, k1);
  server.ServeDir(forged);
  auto got = update(root1.pub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "the key delegation keys/delegation.json (version 9) is signed under root version 1, "
            "which root version 2 replaced; refusing it");
  // And the publisher's check follows the chain from the first root key.
  server.ServeDir(store());
  // Given the first root's key although root2 signs now, so check passes only by way of the
  // rotation statement.
  const testing::ran check = run({"check", "-store", store(), "-pubkey", root1.hex});
  EXPECT_EQ(check.code, kExitOk) << check.err;
}

// A huge sequence accepted while k1 was valid must not block the publisher for good: its next
// release has sequence 2, far below the recorded one.
TEST_F(TrustThreats, AThiefsInflatedSequenceIsDroppedWithItsKey) {
  const key root = newKey("root"), k1 = newKey("k1"), k2 = newKey("k2");
  delegate(root, {&k1});
  release("1.0", k1, "one");
  const std::string thief = snapshot("thief");
  // 2^62 is 4611686018427387904, the number in the log line below. The shift needs int64_t, as it
  // would overflow an int.
  forgePointer(thief, "1.0", int64_t{1} << 62, k1);
  server.ServeDir(thief);
  // Succeeds on purpose: k1 is still listed, so the install records the inflated sequence as its
  // highest.
  ASSERT_TRUE(update(root.pub)) << logs.back();
  // The publisher revokes k1 and releases with the next sequence of its own store.
  delegate(root, {&k2});
  release("2.0", k2, "two");
  server.ServeDir(store());
  auto got = update(root.pub);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->To, "2.0");
  EXPECT_EQ(installedText(), "two");
  EXPECT_NE(
      std::find(logs.begin(), logs.end(),
                "channel stable: the highest sequence 4611686018427387904 was signed by key " +
                    k1.id + ", which is revoked; it is forgotten"),
      logs.end());
  // The whole state file is compared: the channel has one entry, now at sequence 2 with k2 as its
  // key, and nothing of k1 is left.
  EXPECT_EQ(ReadFile(installDir.path() + "/state/channels.json"),
            R"({"channels":[{"name":"stable","sequence":2,"key":")" + k2.id + R"("}]})");
}

TEST_F(TrustThreats, BadTrustFilesAreRefusedAndTheInstalledVersionStays) {
  const key root = newKey("root"), k1 = newKey("k1"), k2 = newKey("k2"), other = newKey("o");
  delegate(root, {&k1});
  release("1.0", k1, "one");
  server.ServeDir(store());
  // Installs 1.0 before the store moves on to 2.0, so an update is pending in each case below and
  // "one" shows that it did not go through.
  ASSERT_TRUE(update(root.pub)) << logs.back();
  delegate(root, {&k2});
  release("2.0", k2, "two");
  const std::string delegation = ReadFile(store() + "/keys/delegation.json");
  // A chain of 17 valid root statements, as a thief holding the root key could write for ever.
  std::vector<std::pair<std::string, std::string>> endless;
  std::string previous = root.priv;
  // Runs from 2 to 2 + 16 = 18, which makes 17 statements, one more than a single start reads.
  for (int64_t n = 2; n <= 2 + patch::kMaxRootSteps; ++n) {
    const std::string next = base::Ed25519NewPrivateKey().value();
    const std::string s = patch::EncodeRootStatement(
        {"root", patch::kTrustFormat, n, base::HexEncode(base::Ed25519PublicKey(previous).value()),
         base::HexEncode(base::Ed25519PublicKey(next).value())});
    endless.emplace_back(patch::RootStatementKey(n), s);
    // Signed by the old key and the new one, as a real rotation is, so only the length of the
    // chain can stop the launcher.
    endless.emplace_back(patch::RootStatementSigKey(n), patch::SignatureLine(previous, s).value() +
                                                            patch::SignatureLine(next, s).value());
    previous = next;
  }
  struct bad {
    std::string name;
    // Store keys and the bytes served in their place; whatever is not named here is served as
    // published.
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
    // The endless chain is validly signed, so an install may move along it. A folder of its own
    // keeps the shared install fit for the final update.
    std::string root;  // the install root, when not the shared one
  };
  const testenv::TempDir endlessRoot;  // one root: its first start reads the endless chain
  // The oversized file is spaces before a valid delegation, which JSON allows, so only the size
  // limit stops it. The wrong format and the wrong root version come with signatures that do not
  // fit, yet the messages speak of the content, so that is looked at first.
  const bad cases[] = {
      {"huge",
       {{"keys/delegation.json", std::string(1 << 20, ' ') + delegation}},
       "download keys/delegation.json: keys/delegation.json is larger than 16384 bytes"},
      {"not JSON",
       {{"keys/delegation.json", "<html>gateway timeout</html>"}},
       "the key delegation keys/delegation.json is not usable (invalid JSON at byte 0: "
       "unexpected character '<' where a value should begin); refusing it"},
      {"another format",
       {{"keys/delegation.json",
         R"({"type":"delegation","format":2,"version":3,"root":1,"keys":[")" + k2.hex +
             R"("],"expires":"2099-01-01T00:00:00Z"})"}},
       "the key delegation keys/delegation.json is not usable (format 2 is not supported (this "
       "launcher reads 1)); refusing it"},
      {"a root statement of another version",
       {{"keys/root/2.json", patch::EncodeRootStatement({"root", 1, 3, root.hex, other.hex})},
        {"keys/root/2.json.sig", "x"}},
       "the root statement keys/root/2.json is not usable (it says it is root version 3); "
       "refusing it"},
      {"a broken signature file",
       {{"keys/delegation.json.sig", "ed25519 " + root.id + " zz\n"}},
       "the key delegation keys/delegation.json (version 2) is not signed by the root key " +
           root.id + "; refusing it"},
      {"more root statements than one run reads", endless,
       "the store has more than 16 new root statements for one start; 16 were read, the rest "
       "wait for the next start",
       endlessRoot.path()},
  };
  for (const bad& c : cases) {
    for (const auto& [k, bytes] : c.files) server.Put(k, bytes);
    logs.clear();
    auto got = update(root.pub, c.root);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(installedText(), "one") << c.name;
    // Uncovers the published files again, so that one case does not leak into the next or into the
    // final update.
    for (const auto& [k, bytes] : c.files) server.Remove(k);
  }
  // With the store as published, the update goes through.
  auto got = update(root.pub);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(installedText(), "two");
}

}  // namespace
}  // namespace publish
