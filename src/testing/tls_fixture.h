// HTTPS test servers with certificates made for one test: a self-signed certificate written as
// PEM files that a test can trust or not (CURL_CA_BUNDLE, SSL_CERT_FILE), and a loopback server
// that presents it. OpenSSL and cpp-httplib's SSL server only, so Linux tests only.
#pragma once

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

#include "testing/temp_dir.h"

namespace testenv {

// Writes a new P-256 key and a self-signed certificate whose subject alternative names are
// altNames ("DNS:localhost,IP:127.0.0.1") as PEM files.
inline void MakeCertificate(const std::string& keyPath, const std::string& certPath,
                            const std::string& altNames) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASSERT_NE(cert, nullptr);
  ASSERT_EQ(X509_set_version(cert.get(), X509_VERSION_3), 1);
  ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), 1);
  ASSERT_NE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600), nullptr);
  ASSERT_NE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400), nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("rodizudizi test"),
                                       -1, -1, 0),
            1);
  ASSERT_EQ(X509_set_issuer_name(cert.get(), name), 1);
  ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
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
    ASSERT_EQ(X509_add_ext(cert.get(), e, -1), 1);
    X509_EXTENSION_free(e);
  }
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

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
class TlsServer {
 public:
  TlsServer(const std::string& certPath, const std::string& keyPath, std::string redirectTo = "")
      : server_(certPath.c_str(), keyPath.c_str()), redirectTo_(std::move(redirectTo)) {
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() must not come before the loop has started, or the loop would never end.
    while (port_ > 0 && !server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool valid() const { return server_.is_valid() && port_ > 0; }
  int requests() const { return requests_.load(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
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
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh certificate for localhost and 127.0.0.1 (key_, cert_ in dir_) and a server that
// presents it.
class TlsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.path() + "/key.pem";
    cert_ = dir_.path() + "/cert.pem";
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(key_, cert_, "DNS:localhost,IP:127.0.0.1"));
    server_.emplace(cert_, key_);
    ASSERT_TRUE(server_->valid());
  }

  TempDir dir_;
  std::string key_, cert_;
  std::optional<TlsServer> server_;
};

}  // namespace testenv
