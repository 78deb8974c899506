/*
 * Makes an HTTPS server on a key and certificate generated anew for each call, so tests need no
 * files for them.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "testing/tls_server.h"

namespace testenv {
namespace {

// A key pair and a certificate for 127.0.0.1 that signs itself.
struct selfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  selfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour back tolerates clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~selfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // A copy would free the same key and certificate twice.
  selfSigned(const selfSigned&) = delete;
  selfSigned& operator=(const selfSigned&) = delete;
};

}  // namespace

bool TlsServerAvailable() { return true; }

std::unique_ptr<httplib::Server> NewSelfSignedTlsServer() {
  const selfSigned id;  // the server's context keeps its own references
  return std::make_unique<httplib::SSLServer>(id.cert, id.key);
}

}  // namespace testenv
