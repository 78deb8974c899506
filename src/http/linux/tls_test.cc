// HTTPS downloads verify the server's certificate and host name: a loopback server with a
// self-signed certificate is refused by the default client, and accepted once its certificate is
// trusted through CURL_CA_BUNDLE or SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/http_client.h"
#include "testing/store_server.h"
#include "testing/tls_fixture.h"

namespace http {
namespace {

using base::Status;
using TlsTest = testenv::TlsFixture;

// One GET through a new default client, made while the environment is as the caller set it: the
// body, or the error.
base::Result<std::string> get(const std::string& url) {
  auto client = NewHttpClient();
  std::string body;
  HttpHandler h;
  h.onResponse = [](const HttpResponse& r) -> Status {
    if (r.status != 200) return base::Fail("status {}", r.status);
    return {};
  };
  h.onBody = [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
  Status st = client->Get(HttpRequest{url, 0, false, base::Context()}, h);
  if (!st) return std::unexpected(std::move(st.error()));
  return body;
}

TEST_F(TlsTest, RefusesAnUntrustedCertificate) {
  testenv::EnvVar bundle("CURL_CA_BUNDLE", std::nullopt);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto body = get(server_->url(host));
    ASSERT_FALSE(body.has_value()) << host;
    EXPECT_NE(body.error().Message().find("certificate"), std::string::npos)
        << body.error().Message();
  }
}

TEST_F(TlsTest, AcceptsTheCertificateFromCurlCaBundle) {
  testenv::EnvVar bundle("CURL_CA_BUNDLE", cert_);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto body = get(server_->url(host));
    ASSERT_TRUE(body.has_value()) << host << ": " << body.error().Message();
    EXPECT_EQ(*body, "secret");
  }
}

TEST_F(TlsTest, AcceptsTheCertificateFromSslCertFile) {
  testenv::EnvVar bundle("CURL_CA_BUNDLE", std::nullopt);
  testenv::EnvVar file("SSL_CERT_FILE", cert_);
  auto body = get(server_->url("127.0.0.1"));
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "secret");
}

TEST_F(TlsTest, TrustsOnlyTheBundleItIsMadeWith) {
  // A client made before the variable is set keeps the system store, whatever it has cached.
  testenv::EnvVar bundle("CURL_CA_BUNDLE", std::nullopt);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  auto before = NewHttpClient();
  setenv("CURL_CA_BUNDLE", cert_.c_str(), 1);
  auto after = NewHttpClient();
  HttpHandler h;
  const HttpRequest req{server_->url("127.0.0.1"), 0, false, base::Context()};
  EXPECT_TRUE(after->Get(req, h).has_value());
  EXPECT_FALSE(before->Get(req, h).has_value());
  EXPECT_TRUE(after->Get(req, h).has_value());
}

TEST_F(TlsTest, RefusesATrustedCertificateForAnotherHostName) {
  const std::string otherKey = dir_.path() + "/other-key.pem";
  const std::string otherCert = dir_.path() + "/other-cert.pem";
  ASSERT_NO_FATAL_FAILURE(testenv::MakeCertificate(otherKey, otherCert, "DNS:elsewhere.invalid"));
  testenv::TlsServer other(otherCert, otherKey);
  ASSERT_TRUE(other.valid());
  testenv::EnvVar bundle("CURL_CA_BUNDLE", otherCert);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  auto body = get(other.url("127.0.0.1"));
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().Message().find("127.0.0.1"), std::string::npos) << body.error().Message();
}

TEST_F(TlsTest, RedirectsKeepOrRaiseTheProtocolsSecurity) {
  testenv::StoreServer plain;
  plain.Put("channels/stable.json", "insecure");
  testenv::TlsServer redirecting(cert_, key_, plain.URL() + "/channels/stable.json");
  ASSERT_TRUE(redirecting.valid());
  testenv::EnvVar bundle("CURL_CA_BUNDLE", cert_);
  testenv::EnvVar file("SSL_CERT_FILE", std::nullopt);
  {  // https -> http: refused before anything is asked of the http server
    auto body = get(redirecting.base() + "/redirect");
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(base::Is(body.error(), kErrInsecureRedirect)) << body.error().Message();
    EXPECT_EQ(body.error().Message(), "GET " + redirecting.base() +
                                          "/redirect: redirect from https to http refused (to " +
                                          plain.URL() + "/channels/stable.json)");
    EXPECT_TRUE(plain.Requests().empty());
  }
  {  // https -> https on the same server: followed
    auto body = get(redirecting.base() + "/self");
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, "secret");
  }
  {  // http -> https: followed (security raised)
    plain.Script("up", {testenv::Fault{.status = 302, .location = redirecting.base() + "/x"}});
    auto body = get(plain.URL() + "/up");
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, "secret");
  }
}

}  // namespace
}  // namespace http
