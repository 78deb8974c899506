/*
 * Runs fetchManifest against a local store server and judges it by the bytes or error it returns
 * and by the keys the server was asked for, which show how far resolution got before it stopped.
 * The fixture makes a new key pair for each test, and publish stores a manifest, a pointer and a
 * signature that agree, after which a test replaces one of them to break a single link of the
 * chain. Accepted channel sequences are kept in the temporary root and so outlast one updater;
 * cases that depend on them write or delete that file first.
 */
#include "patch/resolve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "patch/channels.h"
#include "patch/store.h"
#include "patch/updater.h"
#include "platform/platform.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using namespace std::chrono_literals;

// Written out instead of built with SigKey, so that the tests also pin the form of the key that
// publish and the launcher derive.
const std::string kSigned = "manifests/1.0.json.sig";

// A manifest's JSON text; lineEnd lets a test serve the same manifest with other line endings.
std::string manifestJSON(std::string_view version, int format = 1,
                         std::string_view lineEnd = "\n") {
  // The one file is a single chunk, so the same digest and the same size, 9 bytes, serve for both.
  // Doubled braces in the format are literal braces.
  const std::string content = "game data";
  return fmt::format(
      R"({{{0}  "format": {1},{0}  "version": "{2}",{0}  "launch": "game.exe",{0}  "files": [{0})"
      R"(    {{"path": "game.exe", "size": {3}, "sha256": "{4}",{0})"
      R"(     "chunks": [{{"h": "{4}", "n": {3}}}]}}{0}  ]{0}}}{0})",
      lineEnd, format, version, content.size(), base::Sha256Hex(content));
}

// A pointer without channel, sequence and expires, as an unsigned store has it. With a valid
// signature beside it, it would be refused, because its empty channel is not the configured one.
std::string pointerJSON(std::string_view version, std::string_view key, std::string_view digest) {
  return fmt::format(R"({{"version": "{}", "manifest": "{}", "sha256": "{}"}})", version, key,
                     digest);
}

// Keeps the order and the repeats, so comparing the result checks the sequence of requests and
// shows any retry.
std::vector<std::string> keysOf(const std::vector<testenv::Request>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.key);
  return out;
}

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    auto priv = base::Ed25519NewPrivateKey();
    ASSERT_TRUE(priv);
    privateKey = *priv;
    auto pub = base::Ed25519PublicKey(privateKey);
    ASSERT_TRUE(pub);
    publicKey = *pub;
  }

  // A signature has 64 bytes and so gives 128 hex digits, the length that the cut and padded cases
  // below count from.
  std::string sign(std::string_view bytes) {
    auto sig = base::Ed25519Sign(privateKey, bytes);
    EXPECT_TRUE(sig);
    return base::HexEncode(sig.value_or(""));
  }

  // Publishes manifest bytes as version under channel stable, signed unless told otherwise.
  void publish(std::string_view version, const std::string& bytes, bool withSig = true) {
    // The version is not compared with the one inside bytes, which lets a test publish a manifest
    // under the wrong version. Without withSig, a signature stored earlier stays in place.
    server.Put(ManifestKey(version), bytes);
    server.Put("channels/stable.json",
               pointerJSON(version, ManifestKey(version), base::Sha256Hex(bytes)));
    if (withSig) server.Put(SigKey(version), sign(bytes) + "\n");
  }

  // An empty channel ends up as "stable". The short backoff keeps tests with failing downloads
  // quick. The progress callback holds this fixture, so the updater must not outlive it.
  std::unique_ptr<updater> make(bool withKey, std::string channel = "") {
    Options o;
    o.Root = root.path();
    o.BaseURL = server.URL();
    o.Client = client;
    o.Channel = std::move(channel);
    o.Retries = 2;
    o.Backoff = 1ms;
    o.Progress = [this](const Progress& p) {
      // The lock allows reports to arrive from a thread other than the test's.
      std::lock_guard lock(mu);
      reports.push_back(p);
    };
    if (withKey) o.PubKey = publicKey;
    return std::make_unique<updater>(o);
  }

  // The failure's message, or "" on success.
  std::string failure(bool withKey, std::string channel = "") {
    // A new updater for each call, because a base that has failed is skipped for the rest of its
    // updater's run and would spoil a second attempt.
    auto u = make(withKey, std::move(channel));
    auto got = fetchManifest(*u, base::Context());
    return got ? "" : got.error().message;
  }

  testenv::StoreServer server;
  // The install root. What one updater records about channels here is seen by the next one in the
  // same test.
  testenv::TempDir root;
  std::shared_ptr<http::HttpClient> client = http::NewHttpClient();
  std::string privateKey;
  std::string publicKey;
  std::mutex mu;
  std::vector<Progress> reports;
};

TEST_F(Resolve, WithoutKeyNoSignatureIsRequested) {
  const std::string bytes = manifestJSON("1.0");
  publish("1.0", bytes);
  auto u = make(false);
  auto got = fetchManifest(*u, base::Context());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes, bytes);
  EXPECT_EQ(got->manifest.Version, "1.0");
  ASSERT_EQ(got->manifest.Files.size(), 1u);
  EXPECT_EQ(got->manifest.Files[0].Path, "game.exe");
  const auto reqs = server.Requests();
  // Without a key, checkPointer returns before it asks for the channel's signature, and the
  // manifest's signature is skipped too, which leaves two requests.
  EXPECT_EQ(keysOf(reqs), (std::vector<std::string>{"channels/stable.json", "manifests/1.0.json"}));
  for (const auto& r : reqs) {
    // Caches on the way must check with the store again, or an old pointer could be paired with a
    // new manifest. The empty range means that the whole file is asked for.
    EXPECT_EQ(r.cacheControl, "no-cache");
    EXPECT_EQ(r.range, "");
  }
}

TEST_F(Resolve, SignedManifestVerifies) {
  const std::string bytes = manifestJSON("1.0");
  struct sigCase {
    std::string name;
    std::string file;
  };
  // Signature digits may be in either case, unlike the digest in a pointer, which PointerRules
  // requires in lower case.
  std::string upper = sign(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const sigCase cases[] = {
      {"trailing line break", sign(bytes) + "\n"},
      {"surrounded by white space", " \t\r\n" + sign(bytes) + "\r\n  "},
      {"upper case digits", upper},
  };
  for (const sigCase& c : cases) {
    publish("1.0", bytes, false);
    server.Put(kSigned, c.file);
    server.ClearRequests();
    auto u = make(true);
    auto got = fetchManifest(*u, base::Context());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->bytes, bytes);
    // The channel's signature is asked for and not found. That is accepted here, as the channel
    // was never seen signed and signed channels are not required; the manifest's own signature is
    // still needed.
    EXPECT_EQ(keysOf(server.Requests()),
              (std::vector<std::string>{"channels/stable.json", "channels/stable.json.sig",
                                        "manifests/1.0.json", kSigned}))
        << c.name;
    EXPECT_EQ(server.RequestsFor(kSigned).at(0).cacheControl, "no-cache");
  }
}

TEST_F(Resolve, BadSignaturesAreRefused) {
  const std::string bytes = manifestJSON("1.0");
  const std::string good = sign(bytes);
  struct sigCase {
    std::string name;
    std::string file;
  };
  // Each malformed case breaks one rule of the 128 digits: 127 digits and a "g" have the right
  // length but are not hex, 126 digits are 63 bytes, and two more digits make 65. The first two
  // cases are well formed but sign other bytes.
  const sigCase cases[] = {
      {"over other line endings", sign(manifestJSON("1.0", 1, "\r\n"))},
      {"over other bytes", sign(bytes + " ")},
      {"one digit changed", (good[0] == '0' ? "1" : "0") + good.substr(1)},
      {"not hex", good.substr(0, 127) + "g"},
      {"odd number of digits", good.substr(0, 127)},
      {"too short", good.substr(0, 126)},
      {"too long", good + "00"},
      {"inner space", good.substr(0, 64) + " " + good.substr(64)},
      {"empty", ""},
      {"blank", " \n"},
  };
  for (const sigCase& c : cases) {
    publish("1.0", bytes, false);
    server.Put(kSigned, c.file);
    // A malformed signature gives the same message as a wrong one.
    EXPECT_EQ(failure(true), "the manifest signature is not valid; refusing this release")
        << c.name;
  }
}

TEST_F(Resolve, PointerRules) {
  const std::string bytes = manifestJSON("1.0");
  const std::string digest = base::Sha256Hex(bytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct pointerCase {
    std::string name;
    std::string pointer;
  };
  // The manifest key must equal ManifestKey of the version to the letter, and the digest must be
  // 64 lower case digits, because it is later compared as text with the computed one.
  const pointerCase cases[] = {
      {"manifest key in another case", pointerJSON("1.0", "Manifests/1.0.json", digest)},
      {"manifest suffix in another case", pointerJSON("1.0", "manifests/1.0.JSON", digest)},
      {"another version's manifest", pointerJSON("1.0", "manifests/1.1.json", digest)},
      {"no manifest key", R"({"version": "1.0", "sha256": ")" + digest + R"("})"},
      {"upper case digest", pointerJSON("1.0", "manifests/1.0.json", upper)},
      {"63 digits", pointerJSON("1.0", "manifests/1.0.json", digest.substr(0, 63))},
      {"65 digits", pointerJSON("1.0", "manifests/1.0.json", digest + "0")},
  };
  for (const pointerCase& c : cases) {
    // Puts a complete valid release back before the pointer is replaced, so the pointer is the
    // only possible reason for the refusal.
    publish("1.0", bytes);
    server.Put("channels/stable.json", c.pointer);
    server.ClearRequests();
    EXPECT_EQ(failure(true), "channel stable points at a bad manifest") << c.name;
    // The channel's signature is tried first because checkPointer runs before these rules. The
    // manifest is never requested.
    EXPECT_EQ(keysOf(server.Requests()),
              (std::vector<std::string>{"channels/stable.json", "channels/stable.json.sig"}))
        << c.name;
  }
}

TEST_F(Resolve, PointerWithExtraMembersAndOtherCase) {
  const std::string bytes = manifestJSON("1.0");
  publish("1.0", bytes);
  // Member names match in any letter case and unknown members are ignored, whatever their type.
  server.Put("channels/stable.json",
             R"({"Version": "1.0", "MANIFEST": "manifests/1.0.json", "note": [1, 2],)"
             R"( "sha256": ")" +
                 base::Sha256Hex(bytes) + R"("})");
  EXPECT_EQ(failure(true), "");
}

TEST_F(Resolve, PointerThatIsNotJSON) {
  const std::string page = "<html>Service down</html>";
  server.Put("channels/stable.json", page);
  // The expected text comes from the decoder itself, so this test pins only the channel prefix and
  // the wrapping.
  auto decoded = DecodePointer(page);
  ASSERT_FALSE(decoded);
  auto u = make(true);
  auto got = fetchManifest(*u, base::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "channel stable: " + decoded.error().message);
  // The wrapped error must stay reachable as the cause and not survive only as text in the
  // message.
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->message, decoded.error().message);
  // Decoding fails before checkPointer runs, so not even the signature is requested.
  EXPECT_EQ(keysOf(server.Requests()), std::vector<std::string>{"channels/stable.json"});
}

TEST_F(Resolve, ReplacedManifestIsNotSignatureChecked) {
  publish("1.0", manifestJSON("1.0"));
  // The manifest changed on the server after the pointer was written.
  server.Put("manifests/1.0.json", manifestJSON("1.0") + " ");
  // The added space leaves the JSON valid but changes the digest, so the comparison with the
  // pointer fails before the manifest's signature is requested.
  EXPECT_EQ(failure(true),
            "the manifest does not match its channel (a partial or stale copy); try again shortly");
  EXPECT_EQ(keysOf(server.Requests()),
            (std::vector<std::string>{"channels/stable.json", "channels/stable.json.sig",
                                      "manifests/1.0.json"}));
}

TEST_F(Resolve, UnsupportedFormatFailsAfterTheSignature) {
  publish("1.0", manifestJSON("1.0", 2));
  // The digest and signature of this manifest are good. Its format is judged by ParseManifest,
  // which runs last, so all four requests are made.
  EXPECT_EQ(failure(true), "manifest format 2 is not supported (this launcher reads 1)");
  EXPECT_EQ(keysOf(server.Requests()),
            (std::vector<std::string>{"channels/stable.json", "channels/stable.json.sig",
                                      "manifests/1.0.json", kSigned}));
}

TEST_F(Resolve, BadlySignedManifestIsNotParsed) {
  // Signed over other bytes and not even valid: the signature is what fails.
  const std::string bytes = manifestJSON("1.0", 2);
  publish("1.0", bytes, false);
  server.Put(kSigned, sign("other"));
  // Both the signature and the format are bad, so the message shows which check comes first. Were
  // the manifest parsed earlier, the format error would appear here.
  EXPECT_EQ(failure(true), "the manifest signature is not valid; refusing this release");
  // Without a key the same manifest fails in parsing.
  EXPECT_EQ(failure(false), "manifest format 2 is not supported (this launcher reads 1)");
}

TEST_F(Resolve, VersionMismatch) {
  // A correctly signed manifest of 1.1 served where the pointer's 1.0 should be.
  const std::string bytes = manifestJSON("1.1");
  // Pointer, key, digest and signature all agree on these bytes, so only the final comparison of
  // the two versions can catch the 1.1 inside.
  publish("1.0", bytes);
  EXPECT_EQ(failure(true), "manifest version does not match its channel");
  EXPECT_EQ(failure(false), "manifest version does not match its channel");
}

TEST_F(Resolve, OversizedPointerAfterOneRequest) {
  // One byte over the limit of 65536. Two retries are allowed, yet one request is expected: a file
  // that is too large is not tried again.
  server.Put("channels/stable.json", std::string(65537, ' '));
  EXPECT_EQ(failure(true),
            "download channels/stable.json: channels/stable.json is larger than 65536 bytes");
  EXPECT_EQ(keysOf(server.Requests()), std::vector<std::string>{"channels/stable.json"});

  // Exactly the limit is read, and then fails as a pointer (it names no version), not as size.
  server.ClearRequests();
  // Two braces and 65534 spaces make exactly 65536 bytes.
  server.Put("channels/stable.json", "{}" + std::string(65534, ' '));
  EXPECT_EQ(
      failure(true),
      R"(channel stable: version "" is not usable (it must not be empty or hold "/", "\", ":" )"
      R"(or ".."))");
}

TEST_F(Resolve, OversizedSignature) {
  const std::string bytes = manifestJSON("1.0");
  publish("1.0", bytes, false);
  // 128 digits and 897 line feeds make 1025 bytes, one over the limit. White space around a
  // signature is otherwise accepted, so only the size can fail.
  server.Put(kSigned, sign(bytes) + std::string(1024 - 128 + 1, '\n'));
  EXPECT_EQ(failure(true), "download " + kSigned + ": " + kSigned + " is larger than 1024 bytes");
  EXPECT_EQ(server.RequestsFor(kSigned).size(), 1u);
}

TEST_F(Resolve, DownloadErrorsComeBackUnchanged) {
  const std::string bytes = manifestJSON("1.0");
  EXPECT_EQ(failure(false), "download channels/stable.json: channels/stable.json: 404 Not Found");
  publish("1.0", bytes, false);
  EXPECT_EQ(failure(false), "");
  // A missing manifest signature is an error when there is a key. Only a channel's signature may
  // be absent, and only for a channel never seen signed.
  EXPECT_EQ(failure(true), "download " + kSigned + ": " + kSigned + ": 404 Not Found");
  server.Remove("manifests/1.0.json");
  // The manifest is fetched before its signature, so its error comes first although both are
  // missing.
  EXPECT_EQ(failure(true), "download manifests/1.0.json: manifests/1.0.json: 404 Not Found");
}

TEST_F(Resolve, ChannelNameIsUsedVerbatim) {
  const std::string bytes = manifestJSON("2026.10.22.151928");
  server.Put("manifests/2026.10.22.151928.json", bytes);
  server.Put("manifests/2026.10.22.151928.json.sig", sign(bytes));
  // Only the beta channel exists on this server, so falling back to stable would fail.
  server.Put(
      "channels/beta.json",
      pointerJSON("2026.10.22.151928", "manifests/2026.10.22.151928.json", base::Sha256Hex(bytes)));
  EXPECT_EQ(failure(true, "beta"), "");
  EXPECT_EQ(keysOf(server.Requests()),
            (std::vector<std::string>{"channels/beta.json", "channels/beta.json.sig",
                                      "manifests/2026.10.22.151928.json",
                                      "manifests/2026.10.22.151928.json.sig"}));
  // "Beta" is a usable name, so it is requested as written; the refusal is the store's 404 and not
  // a check in the launcher.
  EXPECT_EQ(failure(true, "Beta"),
            "download channels/Beta.json: channels/Beta.json: 404 Not Found");
}

// A pointer or a channel name that would make the launcher ask for addresses outside the store's
// base path, or that holds control characters, is refused before any key is built from it.
TEST_F(Resolve, NamesThatLeaveTheStoreAreRefusedBeforeTheyAreRequested) {
  const std::string base = "/base";
  // The store lies below a base path, which gives a name with ".." something to climb out of. With
  // no retries, the expected list holds a single request.
  const auto updaterAt = [&](const std::string& channel) {
    Options o;
    o.Root = root.path();
    o.BaseURL = server.URL() + base;
    o.Client = client;
    o.Channel = channel;
    o.Retries = 0;
    return std::make_unique<updater>(o);
  };
  const std::string bytes = manifestJSON("1.0");
  // What an address outside the base path would find.
  for (const char* key : {"outside.json", "manifests/outside.json", "outside2.json"}) {
    server.Put(key, bytes);
  }
  struct Case {
    std::string version;  // as the pointer's JSON text writes it
    std::string want;
  };
  const std::string structure = R"((it must not be empty or hold "/", "\", ":" or ".."))";
  // The versions are JSON text, so "1.0\\..\\..\\x" decodes to single backslashes, which the
  // message then doubles again in its quotes. The line feed and the zero byte are also shown
  // escaped, so they cannot start a new log line or cut one short.
  const Case cases[] = {
      {"../../../outside",
       R"(channel stable: version "../../../outside" is not usable )" + structure},
      {"../outside", R"(channel stable: version "../outside" is not usable )" + structure},
      {R"(1.0\\..\\..\\x)",
       R"(channel stable: version "1.0\\..\\..\\x" is not usable )" + structure},
      {R"(1.0\nforged line)",
       R"(channel stable: version "1.0\nforged line" is not usable (it holds a control character))"},
      {R"(1.0\u0000)",
       R"(channel stable: version "1.0\x00" is not usable (it holds a control character))"},
      {"aux", R"(channel stable: version "aux" is not usable (it is a reserved device name))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The manifest key is built from the same bad version, so the two agree and the version check
    // alone has to refuse the pointer.
    server.Put(
        "base/channels/stable.json",
        fmt::format(R"({{"version": "{0}", "manifest": "manifests/{0}.json", "sha256": "{1}"}})",
                    c.version, base::Sha256Hex(bytes)));
    server.ClearRequests();
    auto got = fetchManifest(*updaterAt(""), base::Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(keysOf(server.Requests()), std::vector<std::string>{"base/channels/stable.json"});
  }

  for (const std::string channel : {"../../../outside2", "../../outside2", "a\nb", "nul"}) {
    SCOPED_TRACE(channel);
    server.ClearRequests();
    auto got = fetchManifest(*updaterAt(channel), base::Context());
    ASSERT_FALSE(got);
    // The message must be that of CheckStoreName with nothing added; the next check pins how it
    // starts, with the channel name quoted.
    EXPECT_EQ(got.error().message, CheckStoreName("channel", channel).error().message);
    EXPECT_TRUE(
        got.error().message.starts_with("channel " + base::Quote(channel) + " is not usable ("))
        << got.error().message;
    // Unlike a bad version, which is known only once the pointer is read, a bad channel name must
    // stop the run before the first request.
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST_F(Resolve, KeyOfWrongLengthIsRefused) {
  publish("1.0", manifestJSON("1.0"));
  // Lengths on both sides of the 32 bytes that an Ed25519 public key has.
  for (size_t n : {1u, 31u, 33u, 64u}) {
    Options o;
    o.Root = root.path();
    o.BaseURL = server.URL();
    o.Client = client;
    o.PubKey = std::string(n, 'k');
    updater u(o);
    auto got = fetchManifest(u, base::Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              fmt::format("the public key has {} bytes; an Ed25519 public key has 32", n));
  }
  // The length is tested before anything is downloaded, for otherwise each release would be
  // reported as badly signed.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Resolve, ReportsCheckThenDownloads) {
  const std::string bytes = manifestJSON("1.0");
  publish("1.0", bytes);
  // 64 signature bytes make 128 hex digits, and publish adds a line feed.
  const int64_t sigSize = 129;
  const int64_t pointerSize =
      static_cast<int64_t>(pointerJSON("1.0", ManifestKey("1.0"), base::Sha256Hex(bytes)).size());
  ASSERT_EQ(failure(true), "");
  std::lock_guard lock(mu);
  // One report for the check and at least one for each file that arrives: the pointer, the
  // manifest and the manifest's signature.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports[0].Phase, Phase::kCheck);
  EXPECT_EQ(reports[0].Downloaded, 0);
  int64_t last = 0;
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].Phase, Phase::kDownload);
    EXPECT_EQ(reports[i].Done, 0);
    EXPECT_EQ(reports[i].Total, 0);
    // Downloaded is a running total over all files, so it has to grow with each report and must
    // not start again at the next file.
    EXPECT_GT(reports[i].Downloaded, last);
    last = reports[i].Downloaded;
  }
  // The channel signature that was not found adds nothing to the total.
  EXPECT_EQ(last, pointerSize + static_cast<int64_t>(bytes.size()) + sigSize);
}

TEST_F(Resolve, CancelledContext) {
  publish("1.0", manifestJSON("1.0"));
  base::Context ctx;
  ctx.Cancel();
  auto u = make(true);
  auto got = fetchManifest(*u, ctx);
  ASSERT_FALSE(got);
  // Tested by kind, because the message may name the download that was stopped. On a cancelled
  // context fetchManifest returns at once and tries no other base.
  EXPECT_TRUE(base::Is(got.error(), base::kErrCancelled)) << got.error().message;
}

// A pointer file for the manifest bytes with the members of a signed pointer; the raw text of
// sequence and expires (JSON values) so that cases can give them the wrong type or range.
std::string signedPointerJSON(std::string_view version, std::string_view bytes,
                              std::string_view channel, std::string_view sequence,
                              std::string_view expires) {
  // Sequence and expires go in without quotes, so a caller passes 5, null or a string with its own
  // quotes. The channel is always put in quotes.
  return fmt::format(
      R"({{"version":"{0}","manifest":"manifests/{0}.json","sha256":"{1}","channel":"{2}",)"
      R"("sequence":{3},"expires":{4}}})",
      version, base::Sha256Hex(bytes), channel, sequence, expires);
}

// Gives a JSON string, quotes included. A negative offset gives a time in the past.
std::string quotedUTC(std::chrono::system_clock::duration fromNow) {
  return "\"" +
         FormatUTC(
             std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + fromNow)) +
         "\"";
}

TEST_F(Resolve, SignedChannelPointers) {
  const std::string bytes = manifestJSON("1.0");
  const std::string later = quotedUTC(std::chrono::days(30));
  // One hour beyond the 24 hours of kClockTolerance. The case that expired one hour ago is within
  // it and must pass.
  const std::string lapsed = quotedUTC(-std::chrono::hours(25));
  const std::string good = signedPointerJSON("1.0", bytes, "stable", "5", later);
  const std::string otherKey = base::Ed25519NewPrivateKey().value();
  const std::string goodSig = sign(good);
  const std::string damagedSig = (goodSig[0] == '0' ? "1" : "0") + goodSig.substr(1);
  const auto signedBy = [](const std::string& key, std::string_view text) {
    return base::HexEncode(base::Ed25519Sign(key, text).value()) + "\n";
  };
  // Only for pointers that fail to decode, since error() may not be called on a success.
  const auto decodeError = [](const std::string& pointer) {
    return "channel stable: " + DecodePointer(pointer).error().message;
  };
  // The message shows the time without the JSON quotes.
  const std::string expiredAt = lapsed.substr(1, lapsed.size() - 2);
  struct pointerCase {
    std::string name;
    std::string pointer;
    std::optional<std::string> sig;  // none: the store has no signature file
    int64_t highest;                 // recorded before the run; 0: none
    bool require;
    std::string want;       // the error, or "" for success
    int64_t recordedAfter;  // the sequence recorded after the run; 0: none
  };
  // The largest int64_t, 2^63 - 1, which is still accepted after a recorded 9223372036854775806.
  // One more does not fit and must fail in decoding instead of wrapping round to a negative
  // number.
  const std::string big = "9223372036854775807";
  const pointerCase cases[] = {
      {"signed", good, goodSig, 0, false, "", 5},
      {"signed, higher than before", good, goodSig, 4, false, "", 5},
      {"signed, the same as before", good, goodSig, 5, false, "", 5},
      {"signed, required", good, goodSig, 0, true, "", 5},
      {"unsigned, never seen signed",
       pointerJSON("1.0", "manifests/1.0.json", base::Sha256Hex(bytes)), std::nullopt, 0, false, "",
       0},
      {"unsigned, seen signed before", good, std::nullopt, 5, false,
       "channel stable is no longer signed; refusing it", 5},
      {"unsigned, signed channels required", good, std::nullopt, 0, true,
       "channel stable is not signed and signed channels are required; refusing it", 0},
      {"damaged signature", good, damagedSig, 0, false,
       "the signature of channel stable is not valid; refusing it", 0},
      {"empty signature file", good, "", 0, false,
       "the signature of channel stable is not valid; refusing it", 0},
      {"signed with another key", good, signedBy(otherKey, good), 0, false,
       "the signature of channel stable is not valid; refusing it", 0},
      {"pointer changed after signing", signedPointerJSON("1.0", bytes, "stable", "6", later),
       goodSig, 0, false, "the signature of channel stable is not valid; refusing it", 0},
      {"signed for another channel", signedPointerJSON("1.0", bytes, "beta", "5", later),
       sign(signedPointerJSON("1.0", bytes, "beta", "5", later)), 0, false,
       "channel stable: the pointer was signed for channel \"beta\"; refusing it", 0},
      {"channel in another case", signedPointerJSON("1.0", bytes, "Stable", "5", later),
       sign(signedPointerJSON("1.0", bytes, "Stable", "5", later)), 0, false,
       "channel stable: the pointer was signed for channel \"Stable\"; refusing it", 0},
      {"lower sequence", good, goodSig, 6, false,
       "the release channel went back from 6 to 5; refusing it", 6},
      {"no sequence", signedPointerJSON("1.0", bytes, "stable", "0", later),
       sign(signedPointerJSON("1.0", bytes, "stable", "0", later)), 0, false,
       "channel stable: the signed pointer has no sequence number; refusing it", 0},
      {"negative sequence", signedPointerJSON("1.0", bytes, "stable", "-3", later),
       sign(signedPointerJSON("1.0", bytes, "stable", "-3", later)), 0, false,
       "channel stable: the signed pointer has no sequence number; refusing it", 0},
      {"sequence as text", signedPointerJSON("1.0", bytes, "stable", "\"5\"", later),
       sign(signedPointerJSON("1.0", bytes, "stable", "\"5\"", later)), 0, false,
       decodeError(signedPointerJSON("1.0", bytes, "stable", "\"5\"", later)), 0},
      {"sequence with a fraction", signedPointerJSON("1.0", bytes, "stable", "5.0", later),
       sign(signedPointerJSON("1.0", bytes, "stable", "5.0", later)), 0, false,
       decodeError(signedPointerJSON("1.0", bytes, "stable", "5.0", later)), 0},
      {"largest sequence", signedPointerJSON("1.0", bytes, "stable", big, later),
       sign(signedPointerJSON("1.0", bytes, "stable", big, later)), 9223372036854775806, false, "",
       9223372036854775807},
      {"sequence past the 64-bit limit",
       signedPointerJSON("1.0", bytes, "stable", "9223372036854775808", later),
       sign(signedPointerJSON("1.0", bytes, "stable", "9223372036854775808", later)), 0, false,
       decodeError(signedPointerJSON("1.0", bytes, "stable", "9223372036854775808", later)), 0},
      {"expires as a number", signedPointerJSON("1.0", bytes, "stable", "5", "1893456000"),
       sign(signedPointerJSON("1.0", bytes, "stable", "5", "1893456000")), 0, false,
       decodeError(signedPointerJSON("1.0", bytes, "stable", "5", "1893456000")), 0},
      {"channel as a list", signedPointerJSON("1.0", bytes, "stable", "5", later), std::nullopt, 0,
       false, "", 0},  // replaced below
      {"expired more than a day ago", signedPointerJSON("1.0", bytes, "stable", "5", lapsed),
       sign(signedPointerJSON("1.0", bytes, "stable", "5", lapsed)), 0, false,
       "the signature of channel stable has expired (" + expiredAt +
           "); the store is stale or frozen",
       0},
      {"expired an hour ago (clock tolerance)",
       signedPointerJSON("1.0", bytes, "stable", "5", quotedUTC(-std::chrono::hours(1))),
       sign(signedPointerJSON("1.0", bytes, "stable", "5", quotedUTC(-std::chrono::hours(1)))), 0,
       false, "", 5},
      {"expiry far in the future",
       signedPointerJSON("1.0", bytes, "stable", "5", "\"9999-12-31T23:59:59Z\""),
       sign(signedPointerJSON("1.0", bytes, "stable", "5", "\"9999-12-31T23:59:59Z\"")), 0, false,
       "", 5},
      {"no expiry", signedPointerJSON("1.0", bytes, "stable", "5", "null"),
       sign(signedPointerJSON("1.0", bytes, "stable", "5", "null")), 0, false,
       "channel stable: the signed pointer has no valid expiry time (\"\"); refusing it", 0},
      {"expiry that is no date",
       signedPointerJSON("1.0", bytes, "stable", "5", "\"2027-02-30T00:00:00Z\""),
       sign(signedPointerJSON("1.0", bytes, "stable", "5", "\"2027-02-30T00:00:00Z\"")), 0, false,
       "channel stable: the signed pointer has no valid expiry time (\"2027-02-30T00:00:00Z\"); "
       "refusing it",
       0},
  };
  // Taken by copy, because the list case fills in its own pointer, signature and expected error.
  for (pointerCase c : cases) {
    if (c.name == "channel as a list") {
      // Written out here because signedPointerJSON can only give the channel as a string. The
      // signature is valid, so the wrong type alone is at fault.
      c.pointer = fmt::format(
          R"({{"version":"1.0","manifest":"manifests/1.0.json","sha256":"{}","channel":["stable"],)"
          R"("sequence":5,"expires":{}}})",
          base::Sha256Hex(bytes), later);
      c.sig = sign(c.pointer);
      c.want = decodeError(c.pointer);
    }
    publish("1.0", bytes);
    server.Put("channels/stable.json", c.pointer);
    if (c.sig) {
      server.Put("channels/stable.json.sig", *c.sig);
    } else {
      // The server keeps its files between cases, so the signature of an earlier case has to go.
      server.Remove("channels/stable.json.sig");
    }
    // A sequence recorded by an earlier case would count as the highest seen, so the record is
    // deleted before each case.
    const Layout l = MakeLayout(root.path());
    (void)platform::Remove(channelsPath(l));
    // The beta entry comes first and is higher: if it were taken for stable's, sequence 5 would be
    // refused as going back from 99. It must also survive when stable's record is rewritten.
    if (c.highest > 0) {
      ASSERT_TRUE(platform::MakeDirs(l.state));
      ASSERT_TRUE(atomicWrite(channelsPath(l), fmt::format(R"({{"channels":[{{"name":"beta",)"
                                                           R"("sequence":99}},{{"name":"stable",)"
                                                           R"("sequence":{}}}]}})",
                                                           c.highest)));
    }
    auto u = make(true);
    u->o.RequireSignedChannels = c.require;
    auto got = fetchManifest(*u, base::Context());
    EXPECT_EQ(got ? "" : got.error().message, c.want) << c.name;
    auto recorded = loadChannels(l);
    EXPECT_FALSE(recorded.damaged) << c.name;
    // A refused pointer must leave the record as it was. If the lapsed pointer raised it to 5, for
    // example, a later valid one with a lower number would be locked out.
    EXPECT_EQ(sequenceOf(recorded.records, "stable"), c.recordedAfter) << c.name;
    if (c.highest > 0) {
      EXPECT_EQ(sequenceOf(recorded.records, "beta"), 99) << c.name;
    }
  }
}

TEST_F(Resolve, ADamagedSequenceFileIsForgottenNotALockOut) {
  const std::string bytes = manifestJSON("1.0");
  publish("1.0", bytes);
  const std::string pointer =
      signedPointerJSON("1.0", bytes, "stable", "3", quotedUTC(std::chrono::days(1)));
  server.Put("channels/stable.json", pointer);
  server.Put("channels/stable.json.sig", sign(pointer));
  const Layout l = MakeLayout(root.path());
  ASSERT_TRUE(platform::MakeDirs(l.state));
  // The damage is JSON that breaks off, four zero bytes, a sequence given as text, and a sequence
  // of 0, which is below the lowest valid one. The zero bytes need an explicit length, as a string
  // built from the literal alone would end at the first of them.
  for (const std::string& damage :
       {std::string("{\"channels\":[{\"name\":\"stable\",\"seq"), std::string("\0\0\0\0", 4),
        std::string(R"({"channels":[{"name":"stable","sequence":"9"}]})"),
        std::string(R"({"channels":[{"name":"stable","sequence":0}]})")}) {
    ASSERT_TRUE(atomicWrite(channelsPath(l), damage));
    std::vector<std::string> logs;
    auto u = make(true);
    u->o.Log = [&logs](std::string_view m) { logs.emplace_back(m); };
    // checkPointer logs through the updater's own log, so changing the option after construction
    // is not enough.
    u->log = u->o.Log;
    auto got = fetchManifest(*u, base::Context());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with(channelsPath(l) + " is damaged (")) << logs[0];
    EXPECT_TRUE(logs[0].ends_with("); the sequence numbers it kept are forgotten")) << logs[0];
    // The damaged file is replaced by a valid one with the accepted sequence alone. The "9" in the
    // third case is not held against the lower 3.
    EXPECT_EQ(platform::ReadFile(channelsPath(l)).value(),
              R"({"channels":[{"name":"stable","sequence":3}]})");
  }
}

TEST_F(Resolve, RequiredSignedChannelsNeedAKey) {
  publish("1.0", manifestJSON("1.0"));
  auto u = make(false);
  // checkPointer returns on an empty key before it looks at this setting, so without the early
  // test in fetchManifest an unsigned channel would pass although signed ones are required.
  u->o.RequireSignedChannels = true;
  auto got = fetchManifest(*u, base::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "signed channels are required, but the launcher has no public key");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace patch
