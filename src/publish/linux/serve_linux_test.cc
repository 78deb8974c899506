// Requests through symbolic links in the store, and slow clients over raw sockets. Linux only:
// creating links needs a privilege on Windows, and the clients use POSIX sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "publish/serve.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

TEST(ServePathTest, RefusesLinksOutOfTheStore) {
  testenv::TempDir tmp;
  const std::string store = tmp.path() + "/store";
  testing::WriteFile(store + "/channels/stable.json", "{}");
  testing::WriteFile(tmp.path() + "/secret", "x");
  testing::WriteFile(tmp.path() + "/elsewhere/file", "x");
  std::filesystem::create_symlink("../secret", store + "/link");
  std::filesystem::create_directory_symlink("../elsewhere", store + "/dirlink");
  for (const char* bad : {"/link", "/dirlink/file"}) {
    auto r = ResolveRequest(store, bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

// Clients that send their request heads slowly, over raw sockets.
class ServeSlowTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds headDeadline) {
    testing::WriteFile(tmp_.path() + "/store/objects/ab/abcd", "object bytes");
    ServeOptions o;
    o.store = tmp_.path() + "/store";
    o.headDeadline = headDeadline;
    served_.emplace(o);
    port_ = served_->Port();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    if (served_) {
      EXPECT_TRUE(served_->Stop().has_value());
    }
  }

  // A connected socket, closed on destruction.
  struct client {
    int fd = -1;
    explicit client(int port) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ~client() {
      if (fd >= 0) ::close(fd);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    bool send(std::string_view bytes) const {
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(bytes.size());
    }
    // Whether the server closed the connection: the end of the stream, or a reset.
    bool closedByServer() const {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
  };

  std::string get() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(std::chrono::seconds(20));
    cli.set_read_timeout(std::chrono::seconds(20));
    auto res = cli.Get("/objects/ab/abcd");
    return res ? fmt::format("{} {}", res->status, res->body) : "no answer";
  }

  testenv::TempDir tmp_;
  std::optional<testing::ServedStore> served_;
  int port_ = 0;
};

// Forty clients that send their heads a byte at a time hold connections, but not the server: a
// client that asks properly is answered while all of them are still connected.
TEST_F(ServeSlowTest, SlowClientsDoNotStallOthers) {
  start(kDefaultHeadDeadline);
  std::vector<std::unique_ptr<client>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<client>(port_));
    ASSERT_GE(slow.back()->fd, 0);
    ASSERT_TRUE(slow.back()->send("GET /objects/ab/abcd HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    while (!done.load()) {
      for (auto& c : slow) (void)c->send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(get(), "200 object bytes");
  done.store(true);
  trickle.join();
  for (const auto& c : slow) EXPECT_FALSE(c->closedByServer());
}

// A head that is not all there by its deadline ends the connection, whether its client trickles
// bytes or sends nothing; others are answered as before.
TEST_F(ServeSlowTest, AHeadNotSentByItsDeadlineEndsTheConnection) {
  start(std::chrono::milliseconds(300));
  client trickling(port_), silent(port_);
  ASSERT_GE(trickling.fd, 0);
  ASSERT_GE(silent.fd, 0);
  ASSERT_TRUE(trickling.send("GET /objects/ab/abcd HTTP/1.1\r\nX-Slow: "));
  bool closed = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closed = !trickling.send("a") || trickling.closedByServer();
  }
  EXPECT_TRUE(closed) << "still connected after 30 s";
  while (!silent.closedByServer() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_EQ(get(), "200 object bytes");
}

}  // namespace
}  // namespace publish
