/*
 * Tests the store server from its parts up to the whole. ParseListen and ResolveRequest are called
 * directly, then a real server on a loopback port is asked over HTTP for files, ranges and paths
 * outside the store. The fixture gives each of its tests a fresh store and server, and checks at
 * the end that cancelling made Serve return without an error. The last test calls Serve on its own
 * thread with a context cancelled beforehand.
 */
#include "publish/serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::RandomBytes;
using testing::WriteFile;

TEST(ServePathTest, ParsesListenAddresses) {
  EXPECT_EQ(ParseListen("127.0.0.1:0").value(), (std::pair<std::string, int>{"127.0.0.1", 0}));
  EXPECT_EQ(ParseListen("[::1]:8080").value(), (std::pair<std::string, int>{"::1", 8080}));
  // In turn: no colon, an empty host, no digits, a port above 65535, a negative port, and a
  // character left over after the number.
  for (const char* bad : {"127.0.0.1", ":80", "host:", "host:65536", "host:-1", "host:8x"}) {
    auto r = ParseListen(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, fmt::format("listen address \"{}\" is not host:port", bad));
  }
}

TEST(ServePathTest, ResolvesOnlyFilesBelowTheStore) {
  testenv::TempDir tmp;
  const std::string store = tmp.path() + "/store";
  WriteFile(store + "/channels/stable.json", "{}");
  // The file really exists beside the store, so the ".." paths below are refused for their
  // segments and not because their target is missing.
  WriteFile(tmp.path() + "/secret", "x");
  EXPECT_EQ(ResolveRequest(store, "/channels/stable.json").value(),
            platform::Join({store, "channels", "stable.json"}));
  // "/" and "/channels/" fail on an empty last segment, "/channels" because the last segment must
  // name a regular file and not a folder.
  for (const char* bad : {"", "channels/stable.json", "/", "/channels", "/channels/",
                          "/channels//stable.json", "/../secret", "/channels/../../secret",
                          "/./channels/stable.json", "/channels\\stable.json", "/missing"}) {
    auto r = ResolveRequest(store, bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

// A server on a free loopback port for one test, stopped by cancelling its context.
class ServeTest : public ::testing::Test {
 protected:
  // The store must be filled first, because Serve fails when its folder does not exist.
  void SetUp() override {
    WriteFile(store() + "/objects/ab/abcd", object_);
    WriteFile(store() + "/channels/stable.json", "{\"version\":\"1\"}");
    WriteFile(tmp_.path() + "/outside.txt", "secret");
    ServeOptions o;
    o.store = store();
    // The constructor waits until the server listens or Serve has returned, so the address is
    // settled on the next line.
    served_.emplace(o);
    address_ = served_->Address();
    // The message is evaluated only when the assertion fails; otherwise its Stop would end the
    // server before the test began.
    ASSERT_FALSE(address_.empty()) << served_->Stop().error().message;
    port_ = served_->Port();
  }

  void TearDown() override {
    if (served_) {
      // Stop joins the server's thread. The destructor calls it again, which then finds nothing
      // left to join.
      EXPECT_TRUE(served_->Stop().has_value());
    }
  }

  std::string store() const { return tmp_.path() + "/store"; }

  // Declared before served_ and so destroyed after it: the folder's object outlives the server
  // that reads from it.
  testenv::TempDir tmp_;
  const std::string object_ = RandomBytes(100'000, 1);
  std::optional<testing::ServedStore> served_;
  std::string address_;
  int port_ = 0;
};

TEST_F(ServeTest, ServesWholeFilesAndRanges) {
  EXPECT_TRUE(address_.starts_with("127.0.0.1:"));
  EXPECT_GT(port_, 0);
  httplib::Client client("127.0.0.1", port_);
  auto whole = client.Get("/objects/ab/abcd");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 100,000 random bytes.
  EXPECT_TRUE(whole->body == object_);

  auto json = client.Get("/channels/stable.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->body, "{\"version\":\"1\"}");
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");

  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  // The size is 100,000, so the last valid offset is 99999. "99990-200000" is clamped to it and
  // gives 10 bytes; "-5" starts at 100000 - 5 = 99995. A start at 100000 or later gets 416, and
  // two ranges get the whole file with 200 and no Content-Range.
  const Case cases[] = {
      {"bytes=99000-", 206, "bytes 99000-99999/100000", object_.substr(99000)},
      {"bytes=10-19", 206, "bytes 10-19/100000", object_.substr(10, 10)},
      {"bytes=99990-200000", 206, "bytes 99990-99999/100000", object_.substr(99990)},
      {"bytes=-5", 206, "bytes 99995-99999/100000", object_.substr(99995)},
      {"bytes=0-", 206, "bytes 0-99999/100000", object_},
      {"bytes=100000-", 416, "bytes */100000", ""},
      {"bytes=200000-300000", 416, "bytes */100000", ""},
      {"bytes=0-1,5-6", 200, "", object_},
  };
  for (const Case& c : cases) {
    auto r = client.Get("/objects/ab/abcd", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r->body.size(), c.body.size()) << c.range;
    EXPECT_TRUE(r->body == c.body) << c.range;
  }
}

TEST_F(ServeTest, RefusesPathsOutsideTheStore) {
  httplib::Client client("127.0.0.1", port_);
  // Plain and percent-encoded forms of "..", then a folder and a missing file; all must get the
  // same 404.
  for (const char* path :
       {"/../outside.txt", "/objects/../../outside.txt", "/%2e%2e/outside.txt",
        "/objects/%2e%2e/%2e%2e/outside.txt", "/objects", "/objects/ab/missing"}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    // "secret" is the content of outside.txt, so this catches a leak whatever the status says.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << path;
  }
}

TEST(ServeStopTest, StopsAtOnceWhenAlreadyCancelled) {
  testenv::TempDir tmp;
  base::Context ctx;
  ctx.Cancel();
  ServeOptions o;
  o.store = tmp.path();
  o.listen = "127.0.0.1:0";
  // The stop is requested before the server's loop runs. Serve holds it back until the loop is
  // running, then ends it and returns success, since the context was cancelled.
  EXPECT_TRUE(Serve(o, ctx).has_value());
  o.store = tmp.path() + "/missing";
  // The folder is checked before the context is looked at, so a missing store is an error even
  // when already cancelled.
  auto r = Serve(o, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "store " + base::Quote(tmp.path() + "/missing") + " is not a folder");
}

}  // namespace
}  // namespace publish
