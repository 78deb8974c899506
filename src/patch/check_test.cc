// What an ordinary start costs: an unchanged release for one small request, a store that cannot
// be reached given up quickly when a version is installed, and Check.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "http/http_client.h"
#include "patch/store.h"
#include "patch/update.h"
#include "testing/files.h"
#include "testing/store_builder.h"
#include "testing/update_fixture.h"

namespace patch {
namespace {

using namespace std::chrono_literals;
using testenv::UpdateTest;

// The keys stay in the order the server lists them, repeats included, so the comparisons below
// also catch an extra or reordered request.
std::vector<std::string> requestKeys(const testenv::StoreServer& server) {
  std::vector<std::string> keys;
  for (const testenv::Request& r : server.Requests()) keys.push_back(r.key);
  return keys;
}

// The default client, counting the requests it is given.
struct countingClient : http::HttpClient {
  std::shared_ptr<http::HttpClient> inner = http::NewHttpClient();
  std::atomic<int> requests{0};
  base::Status Get(const http::HttpRequest& req, http::HttpHandler& h) override {
    // Counted before the request is forwarded, so an attempt that never reaches a server counts
    // too; the server's own request list could not show those.
    ++requests;
    return inner->Get(req, h);
  }
};

class CheckTest : public UpdateTest {
 protected:
  Options signedOptions() {
    Options o = options();
    o.PubKey = base::Ed25519PublicKey(key).value();
    return o;
  }
  // The pointer is put after Publish so that the one carrying the given sequence is the last
  // stored. Its time, 30 days ahead, is cut to whole seconds because the clock may tick finer than
  // that.
  void publishSigned(const testenv::Release& r, int64_t sequence) {
    testenv::Publish(server, r, "stable", key);
    testenv::PutPointer(
        server, "stable",
        testenv::SignPointer(r, "stable", sequence,
                             std::chrono::floor<std::chrono::seconds>(
                                 std::chrono::system_clock::now() + std::chrono::days(30)),
                             key));
  }

  // The private key, made anew for each test; signedOptions derives the matching public key from
  // it, so what publishSigned signs is checked against the same pair.
  const std::string key = base::Ed25519NewPrivateKey().value();
};

TEST_F(CheckTest, AnUnchangedReleaseCostsOnlyThePointer) {
  struct Case {
    bool signedStore;
    std::vector<std::string> want;
  };
  // A signed store costs one request more, for the signature. Neither case lists the manifest: the
  // installed one already has the bytes the pointer names.
  const Case cases[] = {
      {false, {ChannelKey("stable")}},
      {true, {ChannelKey("stable"), ChannelSigKey("stable")}},
  };
  for (const Case& c : cases) {
    testenv::TempDir fresh;
    // A fresh root for each case, so that the second does not start with the version and state the
    // first one installed. The server is shared by both.
    root = std::move(fresh);
    const testenv::Release r1 = testenv::MakeRelease("1", "bin/game.sh", v1Files);
    if (c.signedStore) {
      publishSigned(r1, 1);
    } else {
      testenv::Publish(server, r1);
    }
    const Options o = c.signedStore ? signedOptions() : options();
    ASSERT_TRUE(run(o));
    // Forgets the requests of the installing run, so that only the second run is measured.
    server.ClearRequests();

    auto again = run(o);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->UpToDate);
    EXPECT_EQ(again->From, "1");
    EXPECT_EQ(again->To, "1");
    EXPECT_EQ(requestKeys(server), c.want) << c.signedStore;
    EXPECT_EQ(installedManifest(), r1.manifestBytes);
  }
}

TEST_F(CheckTest, InstalledBytesThatAreNotThePointersFetchTheManifest) {
  const testenv::Release r1 = publish("1", v1Files);
  ASSERT_TRUE(run());
  // Still a valid manifest of version 1, but not the bytes the pointer names.
  testenv::WriteFile(root.path() + "/state/installed.json", r1.manifestBytes + "\n");
  server.ClearRequests();
  auto again = run();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->UpToDate);
  // The manifest is fetched because the installed bytes differ from the pointer's, yet no object
  // is: the added newline changes nothing about the files of the release.
  EXPECT_EQ(requestKeys(server),
            (std::vector<std::string>{ChannelKey("stable"), ManifestKey("1")}));
}

TEST_F(CheckTest, VerifyStillRepairsAnUnchangedRelease) {
  publish("1", v1Files);
  ASSERT_TRUE(run());
  // The damaged file keeps its 16 bytes and differs only in the last one, so its size gives
  // nothing away and only reading the content finds it.
  testenv::WriteTree(root.path(), {{"game/data/a.pak", "AAAABBBBCCCCDDDx"}});
  Options o = options();
  o.Verify = true;
  server.ClearRequests();
  auto repaired = run(o);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->FilesChanged, 1);
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  // Only the last four-byte chunk is fetched; AAAA, BBBB and CCCC are not requested again. The
  // manifest is not requested either, since the installed one still matches the pointer.
  EXPECT_EQ(requestKeys(server),
            (std::vector<std::string>{ChannelKey("stable"), ObjectKey(Hex("DDDD"))}));
}

// The attempts only: how long they take is measured by bench/offline_bench.sh.
TEST_F(CheckTest, AStoreThatCannotBeReachedIsGivenUpAfterOneRetryWhenInstalled) {
  // The address of a server that is destroyed at the end of the block, so that later connections
  // to it are refused.
  std::string gone;
  {
    testenv::StoreServer closed;
    gone = closed.URL();
  }
  struct Case {
    std::string what;
    bool installed;
    std::string base;  // empty: the test's server, answering 503
    int wantAttempts;
  };
  // Each count is the first attempt plus the retries. The cap of kUnreachableRetries replaces the
  // 4 of Options only when a version is installed and the store gives no answer at all. A first
  // install has nothing to fall back on and makes all 5 attempts, and so does a 503, which shows
  // that the store was reached.
  const Case cases[] = {
      {"refused, installed", true, gone, 1 + kUnreachableRetries},
      {"unresolvable, installed", true, "http://rodizudizi-store.invalid", 1 + kUnreachableRetries},
      {"refused, first install", false, gone, 1 + 4},
      {"503, installed", true, "", 1 + 4},
  };
  for (const Case& c : cases) {
    testenv::TempDir fresh;
    root = std::move(fresh);
    publish("1", v1Files);
    if (c.installed) {
      ASSERT_TRUE(run()) << c.what;
    }
    // The fault is set only after the install above, which needs a working server.
    if (c.base.empty()) {
      server.Always(testenv::Fault{.status = 503});
    }
    server.ClearRequests();
    // A new client for each case starts at zero, and it is not used for the install, so it counts
    // the failing run alone.
    auto client = std::make_shared<countingClient>();
    Options o = options();
    o.Retries = 4;
    o.Client = client;
    if (!c.base.empty()) o.BaseURL = c.base;
    auto got = run(std::move(o));
    // Cleared before the checks, so that a following case can install from the shared server
    // again.
    server.Always(testenv::Fault{});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(client->requests.load(), c.wantAttempts) << c.what;
    // Only the cases with their own address expect kErrUnreachable; an answer of 503 is a
    // different error.
    EXPECT_EQ(base::Is(got.error(), http::kErrUnreachable), !c.base.empty())
        << c.what << ": " << got.error().message;
    if (c.base.empty()) {
      EXPECT_EQ(got.error().message,
                "download channels/stable.json: channels/stable.json: 503 Service Unavailable");
    }
  }
}

TEST_F(CheckTest, CheckSaysWhatAnUpdateWouldDownloadAndChangesNothing) {
  publish("1", v1Files);
  auto none = Check(base::Context(), options());
  ASSERT_TRUE(none) << none.error().message;
  // An empty From stands for no installed version.
  EXPECT_EQ(none->From, "");
  EXPECT_EQ(none->To, "1");
  EXPECT_FALSE(none->UpToDate);
  // Every chunk of version 1, each once; the empty file has none.
  EXPECT_EQ(none->Download, 19 + 16 + 3);
  EXPECT_EQ(installed(), (testenv::Tree{})) << "nothing installed";

  ASSERT_TRUE(run());
  server.ClearRequests();
  auto same = Check(base::Context(), options());
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(same->UpToDate);
  EXPECT_EQ(same->From, "1");
  EXPECT_EQ(same->Download, 0);
  // With the release unchanged, Check costs the same single request as a run.
  EXPECT_EQ(requestKeys(server), (std::vector<std::string>{ChannelKey("stable")}));

  publish("2", v2Files);
  // Taken before Check, so that the comparison below shows that the installed files were left
  // alone.
  const testenv::Tree v1 = installed();
  auto next = Check(base::Context(), options());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(next->UpToDate);
  EXPECT_EQ(next->From, "1");
  EXPECT_EQ(next->To, "2");
  // The update needs 13 bytes, not the size of the whole second release: chunks the installed
  // version already holds are not counted.
  EXPECT_EQ(next->Download, 4 + 4 + 4 + 1) << "what the update downloads";
  EXPECT_EQ(installed(), v1);
  EXPECT_FALSE(next->InstalledError);
}

}  // namespace
}  // namespace patch
