// The default client behind a real proxy, named by the environment as libcurl reads it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "testing/system.h"

namespace http {
namespace {

using base::Status;

// A proxy on 127.0.0.1 that answers every request, a tunnel's CONNECT included, with 407 and
// keeps each request line.
class refusingProxy {
 public:
  // The port stays 0 unless socket, bind, listen and getsockname all succeed, and no thread is
  // started in that case; the test checks port() before relying on the proxy.
  refusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port, which getsockname
    // then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for serve to return, and only
  // then is the descriptor closed, so its number cannot be reused while the thread still uses it.
  ~refusingProxy() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the accept below
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  refusingProxy(const refusingProxy&) = delete;
  refusingProxy& operator=(const refusingProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Handles one connection at a time and one request on each, until accept fails.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A read may return only part of the head, so the bytes are gathered until the blank line
      // that ends it, or until the client closes.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client that has seen the 407 finds its line
        // already in the list.
        std::lock_guard lock(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
          "realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// Sets an environment variable for one test and restores it after.
class scopedEnv {
 public:
  scopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the variable is changed, since getenv's pointer may not survive that. A
    // variable that was unset leaves old_ empty.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    testenv::SetEnv(name_, value);
  }
  ~scopedEnv() { testenv::SetEnv(name_, old_); }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(HttpClientProxyTest, AProxyThatAsksForCredentialsIsNamedForRequestsAndTunnels) {
  refusingProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
  // libcurl reads http_proxy in lower case only. The NO_PROXY pair is cleared so that the
  // surrounding environment cannot route these hosts past the proxy.
  const scopedEnv env[] = {{"http_proxy", at},          {"HTTPS_PROXY", at},
                           {"https_proxy", at},         {"ALL_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt}};
  auto client = NewHttpClient();
  // Names under .invalid never resolve, so only the proxy can answer. The http refusal arrives
  // through call::header, the https one through the CONNECT code that run checks after the
  // transfer fails.
  for (const std::string url : {"http://store.invalid/k", "https://store.invalid/k"}) {
    HttpHandler h;
    int responses = 0;
    h.onResponse = [&](const HttpResponse&) -> Status {
      ++responses;
      return {};
    };
    const Status st = client->Get(HttpRequest{url, 0, false, base::Context()}, h);
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_EQ(st.error().message, "GET " + url +
                                      ": the proxy asks for credentials (407 Proxy "
                                      "Authentication Required)");
    EXPECT_TRUE(base::Is(st.error(), kErrProxyAuth));
    EXPECT_EQ(responses, 0) << url;
  }
  // A plain request carries the whole URL, a tunnel just host and port. Exact equality also shows
  // that neither was retried.
  const std::vector<std::string> want = {"GET http://store.invalid/k HTTP/1.1",
                                         "CONNECT store.invalid:443 HTTP/1.1"};
  EXPECT_EQ(proxy.requestLines(), want);
}

}  // namespace
}  // namespace http
