// SHA-256 and Ed25519 on OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/crypto.h"

namespace base {
namespace {

EVP_MD_CTX* mdctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Takes the oldest entry of the thread's OpenSSL error queue, so it has to run before anything
// clears that queue. With an empty queue the result is just the caller's words.
std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length is checked before OpenSSL sees the seed, so that the error can name both the expected
// and the actual size.
Result<Pkey> loadPrivateKey(std::string_view seed) {
  if (seed.size() != kEd25519PrivateKeySize) {
    return Fail("ed25519 private key must be {} bytes, not {}", kEd25519PrivateKeySize,
                seed.size());
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!key) return Fail("{}", opensslError("ed25519 private key"));
  return key;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(mdctx(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(mdctx(ctx_)); }

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(mdctx(ctx_), bytes.data(), bytes.size());
}

void Sha256::Update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(mdctx(ctx_), bytes.data(), bytes.size());
}

Sha256Bytes Sha256::Finish() {
  Sha256Bytes d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(mdctx(ctx_), d.data(), &len);
  // Finalizing ends the digest, and OpenSSL takes no more data until the context is set up again.
  // Doing that here lets the same object hash another message from the start.
  EVP_DigestInit_ex(mdctx(ctx_), EVP_sha256(), nullptr);
  return d;
}

std::string Sha256::FinishHex() {
  const Sha256Bytes d = Finish();
  return HexEncode(d);
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256Bytes d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return HexEncode(d);
}

// An error means that the check could not be carried out, as with a key of the wrong size; false
// means that the signature does not match.
Result<bool> Ed25519Verify(std::string_view publicKey, std::string_view message,
                           std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeySize) {
    return Fail("ed25519 public key must be {} bytes, not {}", kEd25519PublicKeySize,
                publicKey.size());
  }
  if (signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(publicKey), publicKey.size()));
  if (!key) return Fail("{}", opensslError("ed25519 public key"));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message goes to OpenSSL whole, in one call, and not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("{}", opensslError("ed25519 verify"));
  }
  const int rc = EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message),
                                  message.size());
  // A rejected signature can leave entries in the thread's error queue. Left there, they would
  // turn up in the text of a later, unrelated opensslError.
  ERR_clear_error();
  // OpenSSL returns 1 only for a match; zero and negative results both count as no match.
  return rc == 1;
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  auto key = loadPrivateKey(privateKey);
  if (!key) return std::unexpected(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Fail("{}", opensslError("ed25519 sign"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(message),
                     message.size()) != 1) {
    return Fail("{}", opensslError("ed25519 sign"));
  }
  return sig;
}

Result<std::string> Ed25519PublicKey(std::string_view privateKey) {
  auto key = loadPrivateKey(privateKey);
  if (!key) return std::unexpected(key.error());
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t len = pub.size();
  // OpenSSL derived the public half when the seed was loaded, so this only copies it out.
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
      1) {
    return Fail("{}", opensslError("ed25519 public key"));
  }
  return pub;
}

Result<std::string> Ed25519NewPrivateKey() {
  // Ed25519 accepts any bytes of this length as a private key, so random ones need no further
  // shaping.
  std::string seed(kEd25519PrivateKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
    return Fail("{}", opensslError("random bytes"));
  }
  return seed;
}

}  // namespace base
