// The fetcher over HTTPS: a certificate that does not verify fails a download at once, without
// the retries a lost connection gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "patch/fetcher.h"
#include "testing/store_server.h"
#include "testing/tls_fixture.h"

namespace patch {
namespace {

using base::Status;
using FetcherTlsTest = testenv::TlsFixture;

// Counts the requests that reach the client.
class countingClient final : public http::HttpClient {
 public:
  // Shares ownership of the wrapped client, which does the real work.
  explicit countingClient(std::shared_ptr<http::HttpClient> inner) : inner_(std::move(inner)) {}
  Status Get(const http::HttpRequest& req, http::HttpHandler& handler) override {
    // Counted before the request is passed on, so attempts that fail count as well.
    calls.fetch_add(1);
    return inner_->Get(req, handler);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<http::HttpClient> inner_;
};

TEST_F(FetcherTlsTest, ACertificateFailureIsNotRetried) {
  // With neither variable naming a CA bundle, nothing vouches for the fixture's certificate, and
  // the handshake must fail.
  testenv::EnvVar bundle("CURL_CA_BUNDLE", std::nullopt);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  countingClient client(http::NewHttpClient());
  // A long wait between attempts: a retry would keep the test waiting for an hour.
  fetcher f(server_->base(), &client, 5, std::chrono::hours(1), std::chrono::seconds(10));
  auto got = f.getSmall(base::Context(), "channels/stable.json", 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(client.calls.load(), 1);
  EXPECT_TRUE(base::Is(got.error(), http::kErrCertificate)) << got.error().Message();
  // The message is built in layers: the fetcher's "download <name>", then the client's "GET
  // <address>" and the reason. Only the text up to the parenthesis is compared; the detail inside
  // it is left open.
  const std::string want = "download channels/stable.json: GET " + server_->base() +
                           "/channels/stable.json: the server's certificate is not trusted (";
  EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
}

TEST_F(FetcherTlsTest, ARedirectToHttpIsRefusedAndNotRetried) {
  testenv::StoreServer plain;
  // The object does exist on the http server, so a client that followed the redirect would succeed
  // and fail the test.
  plain.Put("channels/stable.json", "insecure");
  testenv::TlsServer redirecting(cert_, key_, plain.URL() + "/channels/stable.json");
  ASSERT_TRUE(redirecting.valid());
  // The redirecting server's certificate is trusted here, so the first hop verifies and the
  // redirect is the only thing left to refuse.
  testenv::EnvVar bundle("CURL_CA_BUNDLE", cert_);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  // Refused before anything is asked of the http server, and not retried.
  countingClient client(http::NewHttpClient());
  fetcher f(redirecting.base(), &client, 5, std::chrono::hours(1), std::chrono::seconds(10));
  auto got = f.getSmall(base::Context(), "redirect", 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), http::kErrInsecureRedirect)) << got.error().Message();
  // This message is compared whole: it names both the address asked for and the target of the
  // redirect.
  EXPECT_EQ(got.error().Message(), "download redirect: GET " + redirecting.base() +
                                       "/redirect: redirect from https to http refused (to " +
                                       plain.URL() + "/channels/stable.json)");
  EXPECT_EQ(client.calls.load(), 1);
  // The refusal must come before any contact: even a request whose answer is thrown away would be
  // recorded here.
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(FetcherTlsTest, FetcherGetSmallVerifiesTheServer) {
  testenv::EnvVar bundle("CURL_CA_BUNDLE", std::nullopt);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  {
    auto client = http::NewHttpClient();
    fetcher f(server_->base(), client.get(), 1, std::chrono::milliseconds(1),
              std::chrono::seconds(10));
    auto got = f.getSmall(base::Context(), "channels/stable.json", 100);
    ASSERT_FALSE(got.has_value());
    // Only the word is looked for; the test above covers the exact wording.
    EXPECT_NE(got.error().Message().find("certificate"), std::string::npos)
        << got.error().Message();
  }
  // The bundle is set before the second client is made, so the new client sees it whether it reads
  // the variable when created or at each request.
  setenv("CURL_CA_BUNDLE", cert_.c_str(), 1);
  auto client = http::NewHttpClient();
  fetcher f(server_->base(), client.get(), 1, std::chrono::milliseconds(1),
            std::chrono::seconds(10));
  auto got = f.getSmall(base::Context(), "channels/stable.json", 100);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The same server and the same object now work. Trust in the certificate is all that changed, so
  // the first failure came from verification.
  EXPECT_EQ(*got, "secret");
}

}  // namespace
}  // namespace patch
