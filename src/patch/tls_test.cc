// HTTPS downloads verify the server's certificate and host name: a loopback server with a
// self-signed certificate is refused by the default client, and accepted once its certificate is
// trusted through CURL_CA_BUNDLE or SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "patch/fetcher.h"
#include "patch/http_client.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using base::Status;

// Writes a new P-256 key and a self-signed certificate whose subject alternative names are
// altNames ("DNS:localhost,IP:127.0.0.1") as PEM files.
void makeCertificate(const std::string& keyPath, const std::string& certPath,
                     const std::string& altNames) {
  // The owners free the key and the certificate on the early returns too: a failed ASSERT leaves
  // this function at once.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASSERT_NE(cert, nullptr);
  // Extensions, among them the alternative names that the host check needs, belong to version 3
  // certificates.
  ASSERT_EQ(X509_set_version(cert.get(), X509_VERSION_3), 1);
  ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), 1);
  // Valid from one hour ago (-3600 seconds) to one day ahead (86400 seconds), so the certificate
  // is already current when the server first shows it.
  ASSERT_NE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600), nullptr);
  ASSERT_NE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400), nullptr);
  // This pointer leads into the certificate, which keeps ownership: adding the entry changes the
  // certificate itself, and the name must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("rodizudizi test"),
                                       -1, -1, 0),
            1);
  // Issuer and subject are the same name, and the certificate is signed below with its own key. It
  // is therefore its own root, and a bundle holding just this one file is enough to trust it.
  ASSERT_EQ(X509_set_issuer_name(cert.get(), name), 1);
  ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself. No configuration
  // database is needed, as the extension values are written out in full below.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<const char*, std::string> extensions[] = {
      {"basicConstraints", "critical,CA:TRUE"},
      {"keyUsage", "critical,digitalSignature,keyCertSign"},
      {"extendedKeyUsage", "serverAuth"},
      {"subjectAltName", altNames},
  };
  for (const auto& [ext, value] : extensions) {
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value.c_str());
    ASSERT_NE(e, nullptr) << ext;
    // X509_add_ext stores a copy (at the end, for -1), so the extension made here is still ours to
    // free.
    ASSERT_EQ(X509_add_ext(cert.get(), e, -1), 1);
    X509_EXTENSION_free(e);
  }
  // Signing comes after every field and extension is set, because the signature covers them all
  // and a later change would break it. The call returns the signature's length, hence the test for
  // more than zero instead of for 1.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  // The key is written without a cipher, so the server can load it with no password. The write is
  // checked with EXPECT, not ASSERT, so that the file is closed even when it fails.
  std::FILE* k = std::fopen(keyPath.c_str(), "w");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(k);
  std::FILE* c = std::fopen(certPath.c_str(), "w");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(PEM_write_X509(c, cert.get()), 1);
  std::fclose(c);
}

// An HTTPS server on 127.0.0.1 that answers every GET with "secret", except that
// "/redirect" is answered 302 to redirectTo (when given) and "/self" 302 to "/elsewhere".
class tlsServer {
 public:
  tlsServer(const std::string& certPath, const std::string& keyPath, std::string redirectTo = "")
      : server_(certPath.c_str(), keyPath.c_str()), redirectTo_(std::move(redirectTo)) {
    // The handler runs on the server's own threads, so the counter is atomic. It also captures
    // this, which is one reason the class cannot be copied.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.fetch_add(1);
      if (req.path == "/redirect" && !redirectTo_.empty()) {
        res.status = 302;
        res.set_header("Location", redirectTo_);
        return;
      }
      if (req.path == "/self") {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
        return;
      }
      res.set_content("secret", "application/octet-stream");
    });
    // The system picks a free port, so servers running side by side do not collide. Binding
    // happens before the thread starts, which makes the port known at once. A failed bind gives no
    // positive port: the wait below is then skipped and valid() returns false.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() must not come before the loop has started, or the loop would never end.
    while (port_ > 0 && !server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // stop() makes the listening loop return so that join() can finish. The join has to come before
  // the members go: destroying a thread that is still joinable ends the program.
  ~tlsServer() {
    server_.stop();
    thread_.join();
  }
  tlsServer(const tlsServer&) = delete;
  tlsServer& operator=(const tlsServer&) = delete;

  bool valid() const { return server_.is_valid() && port_ > 0; }
  int requests() const { return requests_.load(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The host is the caller's choice because the client compares the certificate with the name in
  // the address; one server can thus be reached under a listed or an unlisted name.
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/channels/stable.json";
  }

 private:
  httplib::SSLServer server_;
  const std::string redirectTo_;
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

// Sets (or, with none, unsets) an environment variable for one test and restores it after.
class envVar {
 public:
  envVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied, as the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist, so it is removed again, not set to "".
  // Restoring also undoes any setenv of the same variable that a test makes while this object
  // lives.
  ~envVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  envVar(const envVar&) = delete;
  envVar& operator=(const envVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// One GET through a new default client, made while the environment is as the caller set it: the
// body, or the error.
base::Result<std::string> get(const std::string& url) {
  auto client = NewHttpClient();
  std::string body;
  HttpHandler h;
  // Any status but 200 is handed back as a failure, so an error page or a redirect that was not
  // followed cannot pass for the wanted body.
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

// Gives each test its own folder, key, certificate and running server. The server is optional
// because it can be built only after SetUp has written the PEM files. Being declared last, it is
// stopped before the folder object is destroyed.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.path() + "/key.pem";
    cert_ = dir_.path() + "/cert.pem";
    // A failed ASSERT inside the helper returns only from the helper; this wrapper ends SetUp as
    // well, before a server is started on missing files.
    ASSERT_NO_FATAL_FAILURE(makeCertificate(key_, cert_, "DNS:localhost,IP:127.0.0.1"));
    server_.emplace(cert_, key_);
    ASSERT_TRUE(server_->valid());
  }

  testenv::TempDir dir_;
  std::string key_, cert_;
  std::optional<tlsServer> server_;
};

TEST_F(TlsTest, RefusesAnUntrustedCertificate) {
  // Both variables are cleared, since a value from the surrounding environment could decide the
  // result.
  envVar bundle("CURL_CA_BUNDLE", std::nullopt);
  envVar file("SSL_CERT_FILE", std::nullopt);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto body = get(server_->url(host));
    ASSERT_FALSE(body.has_value()) << host;
    // The text is checked so that some other failure, such as a refused connection, does not count
    // as a refused certificate.
    EXPECT_NE(body.error().Message().find("certificate"), std::string::npos)
        << body.error().Message();
  }
}

TEST_F(TlsTest, AcceptsTheCertificateFromCurlCaBundle) {
  envVar bundle("CURL_CA_BUNDLE", cert_);
  envVar file("SSL_CERT_FILE", std::nullopt);
  // The address is matched by the certificate's IP entry and the name by its DNS entry, so both
  // kinds are tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto body = get(server_->url(host));
    ASSERT_TRUE(body.has_value()) << host << ": " << body.error().Message();
    EXPECT_EQ(*body, "secret");
  }
}

TEST_F(TlsTest, AcceptsTheCertificateFromSslCertFile) {
  envVar bundle("CURL_CA_BUNDLE", std::nullopt);
  envVar file("SSL_CERT_FILE", cert_);
  auto body = get(server_->url("127.0.0.1"));
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "secret");
}

TEST_F(TlsTest, TrustsOnlyTheBundleItIsMadeWith) {
  // A client made before the variable is set keeps the system store, whatever it has cached.
  envVar bundle("CURL_CA_BUNDLE", std::nullopt);
  envVar file("SSL_CERT_FILE", std::nullopt);
  auto before = NewHttpClient();
  // Set directly, since the guard above puts back the earlier value when the test ends.
  setenv("CURL_CA_BUNDLE", cert_.c_str(), 1);
  auto after = NewHttpClient();
  HttpHandler h;
  const HttpRequest req{server_->url("127.0.0.1"), 0, false, base::Context()};
  // The trusting client goes first, so the other one is asked when a verified connection has
  // already been made in this process. The third call shows that the refusal in between did not
  // disturb the first client.
  EXPECT_TRUE(after->Get(req, h).has_value());
  EXPECT_FALSE(before->Get(req, h).has_value());
  EXPECT_TRUE(after->Get(req, h).has_value());
}

TEST_F(TlsTest, RefusesATrustedCertificateForAnotherHostName) {
  const std::string otherKey = dir_.path() + "/other-key.pem";
  const std::string otherCert = dir_.path() + "/other-cert.pem";
  // This certificate is put in the bundle below, so trust cannot be the reason for the refusal:
  // only the name differs, elsewhere.invalid against 127.0.0.1.
  ASSERT_NO_FATAL_FAILURE(makeCertificate(otherKey, otherCert, "DNS:elsewhere.invalid"));
  tlsServer other(otherCert, otherKey);
  ASSERT_TRUE(other.valid());
  envVar bundle("CURL_CA_BUNDLE", otherCert);
  envVar file("SSL_CERT_FILE", std::nullopt);
  auto body = get(other.url("127.0.0.1"));
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().Message().find("127.0.0.1"), std::string::npos)
      << body.error().Message();
}

// Counts the requests that reach the client.
class countingClient final : public HttpClient {
 public:
  explicit countingClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  // A call is counted before it is passed on, so failed ones count too. Redirects that the inner
  // client follows by itself are not seen here.
  Status Get(const HttpRequest& req, HttpHandler& handler) override {
    calls.fetch_add(1);
    return inner_->Get(req, handler);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<HttpClient> inner_;
};

TEST_F(TlsTest, ACertificateFailureIsNotRetried) {
  envVar bundle("CURL_CA_BUNDLE", std::nullopt);
  envVar file("SSL_CERT_FILE", std::nullopt);
  countingClient client(NewHttpClient());
  // A long wait between attempts: a retry would keep the test waiting for an hour.
  fetcher f(server_->base(), &client, 5, std::chrono::hours(1), std::chrono::seconds(10));
  auto got = f.getSmall(base::Context(), "channels/stable.json", 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(client.calls.load(), 1);
  EXPECT_TRUE(base::Is(got.error(), kErrCertificate)) << got.error().Message();
  // The expected text stops at the opening bracket, leaving the detail that follows it free to
  // vary.
  const std::string want = "download channels/stable.json: GET " + server_->base() +
                           "/channels/stable.json: the server's certificate is not trusted (";
  EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
}

TEST_F(TlsTest, RedirectsKeepOrRaiseTheProtocolsSecurity) {
  testenv::StoreServer plain;
  // The redirect's target really exists: a client that followed it would succeed with "insecure"
  // instead of failing for some other reason.
  plain.Put("channels/stable.json", "insecure");
  tlsServer redirecting(cert_, key_, plain.URL() + "/channels/stable.json");
  ASSERT_TRUE(redirecting.valid());
  envVar bundle("CURL_CA_BUNDLE", cert_);
  envVar file("SSL_CERT_FILE", std::nullopt);
  {  // https -> http: refused before anything is asked of the http server, and not retried
    countingClient client(NewHttpClient());
    fetcher f(redirecting.base(), &client, 5, std::chrono::hours(1), std::chrono::seconds(10));
    auto got = f.getSmall(base::Context(), "redirect", 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kErrInsecureRedirect)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "download redirect: GET " + redirecting.base() +
                                         "/redirect: redirect from https to http refused (to " +
                                         plain.URL() + "/channels/stable.json)");
    EXPECT_EQ(client.calls.load(), 1);
    EXPECT_TRUE(plain.Requests().empty());
  }
  {  // https -> https on the same server: followed
    // The Location is the relative "/elsewhere", which is resolved against the https address and
    // answered with "secret".
    auto body = get(redirecting.base() + "/self");
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, "secret");
  }
  {  // http -> https: followed (security raised)
    // The plain server sends the client to "/x" on the TLS server. The body "secret" shows which
    // of the two answered, as the plain one holds only "insecure".
    plain.Script("up", {testenv::Fault{.status = 302, .location = redirecting.base() + "/x"}});
    auto body = get(plain.URL() + "/up");
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, "secret");
  }
}

TEST_F(TlsTest, FetcherGetSmallVerifiesTheServer) {
  envVar bundle("CURL_CA_BUNDLE", std::nullopt);
  envVar file("SSL_CERT_FILE", std::nullopt);
  {
    auto client = NewHttpClient();
    // The fetcher is given a plain pointer, so the client is declared before it and outlives it.
    fetcher f(server_->base(), client.get(), 1, std::chrono::milliseconds(1),
              std::chrono::seconds(10));
    auto got = f.getSmall(base::Context(), "channels/stable.json", 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("certificate"), std::string::npos)
        << got.error().Message();
  }
  // The client above was made without the bundle and would go on refusing, so a new one is made
  // after this change.
  setenv("CURL_CA_BUNDLE", cert_.c_str(), 1);
  auto client = NewHttpClient();
  fetcher f(server_->base(), client.get(), 1, std::chrono::milliseconds(1),
            std::chrono::seconds(10));
  auto got = f.getSmall(base::Context(), "channels/stable.json", 100);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "secret");
}

}  // namespace
}  // namespace patch
