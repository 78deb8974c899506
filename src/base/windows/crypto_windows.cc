// SHA-256 on the system's CNG (BCrypt), Ed25519 on libsodium (CNG has no EdDSA).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/crypto.h"

namespace base {
namespace {

// A hash the system cannot make leaves nothing sensible to do: every file check depends on it.
[[noreturn]] void hashFailed(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "SHA-256 (CNG) failed in %s: NTSTATUS 0x%08lx\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// One provider for the whole process; hash objects made from it are independent.
BCRYPT_ALG_HANDLE sha256Provider() {
  // A local static is initialised once even when several threads arrive together. The handle stays
  // open for the life of the process, so every hash made from it can rely on it.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    const NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptOpenAlgorithmProvider", st);
    return h;
  }();
  return provider;
}

// What ctx_ of Sha256 points to. The class hands it over as void*, and state() casts it back, so
// nothing but a HashState may be stored there.
struct HashState {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

HashState* state(void* p) { return static_cast<HashState*>(p); }

// The null buffer and zero size make CNG allocate the hash object itself; BCryptDestroyHash then
// frees it. The two arguments after them are the secret, absent because this is a plain hash and
// not an HMAC.
BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  // Reusable: BCryptFinishHash leaves the object ready for the next message.
  const NTSTATUS st =
      BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG);
  if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptCreateHash", st);
  return h;
}

// Feeds data to h in pieces; consecutive calls hash the concatenation. The const_cast is there
// only because the API's input parameter is not const. Size 0 makes no call, so data may then be
// null.
void hashData(BCRYPT_HASH_HANDLE h, const void* data, size_t size) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes a ULONG length.
  while (size > 0) {
    // At most 1 GiB at a time: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Casting the whole size at once
    // would cut it to 32 bits.
    const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    const NTSTATUS st = BCryptHashData(h, p, n, 0);
    if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptHashData", st);
    p += n;
    size -= n;
  }
}

// libsodium picks its fastest code and seeds its generator once per process.
void ensureSodium() {
  static const bool ready = [] {
    // Only a negative result is a failure: sodium_init gives 1 when the library was already
    // initialised.
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to start\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Must pass before a SecretKey is made: crypto_sign_seed_keypair takes no length and reads a full
// seed from the pointer, past the end of a shorter one.
Status checkPrivateKey(std::string_view seed) {
  if (seed.size() != kEd25519PrivateKeySize) {
    return Fail("ed25519 private key must be {} bytes, not {}", kEd25519PrivateKeySize,
                seed.size());
  }
  return {};
}

// The expanded secret key of a seed, wiped when it goes.
struct SecretKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit SecretKey(std::string_view seed) {
    ensureSodium();
    crypto_sign_seed_keypair(pk, sk, u8(seed));
  }
  // sodium_memzero is used because a plain memset on an object about to die may be optimised away.
  // pk is public and needs no wiping.
  ~SecretKey() { sodium_memzero(sk, sizeof sk); }
  // A copy would be one more place holding the secret.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

}  // namespace

// The HashState belongs to this object alone until the destructor deletes it.
Sha256::Sha256() : ctx_(new HashState{newHash()}) {}

Sha256::~Sha256() {
  // The handle is read out of the HashState, so it is destroyed before the struct is deleted.
  BCryptDestroyHash(state(ctx_)->hash);
  delete state(ctx_);
}

void Sha256::Update(std::string_view bytes) {
  hashData(state(ctx_)->hash, bytes.data(), bytes.size());
}

void Sha256::Update(std::span<const uint8_t> bytes) {
  hashData(state(ctx_)->hash, bytes.data(), bytes.size());
}

// Ends the message and returns its digest. As the hash is reusable, the next Update starts a new
// message, and a second Finish without one gives the digest of empty input.
Sha256Bytes Sha256::Finish() {
  Sha256Bytes d{};
  const NTSTATUS st = BCryptFinishHash(state(ctx_)->hash, d.data(), d.size(), 0);
  if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptFinishHash", st);
  return d;
}

std::string Sha256::FinishHex() {
  const Sha256Bytes d = Finish();
  return HexEncode(d);
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.FinishHex();
}

// A public key of the wrong size is an error, while a signature that does not match, whatever its
// size, is the ordinary answer false. Callers must tell the two apart.
Result<bool> Ed25519Verify(std::string_view publicKey, std::string_view message,
                           std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeySize) {
    return Fail("ed25519 public key must be {} bytes, not {}", kEd25519PublicKeySize,
                publicKey.size());
  }
  // Checked before the call, because libsodium reads a fixed number of signature bytes without
  // being told the length.
  if (signature.size() != kEd25519SignatureSize) return false;
  ensureSodium();
  return crypto_sign_verify_detached(u8(signature), u8(message), message.size(), u8(publicKey)) ==
         0;
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (auto st = checkPrivateKey(privateKey); !st) return std::unexpected(st.error());
  const SecretKey key(privateKey);
  std::string sig(kEd25519SignatureSize, '\0');
  // The null argument is where the signature's length would go; it is not needed, as sig already
  // has the full fixed size.
  if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u8(message),
                           message.size(), key.sk) != 0) {
    return Fail("ed25519 sign failed");
  }
  return sig;
}

Result<std::string> Ed25519PublicKey(std::string_view privateKey) {
  if (auto st = checkPrivateKey(privateKey); !st) return std::unexpected(st.error());
  const SecretKey key(privateKey);
  return std::string(reinterpret_cast<const char*>(key.pk), sizeof key.pk);
}

// Any random bytes of the right length form a valid seed, so nothing is checked or retried. The
// null handle is what BCRYPT_USE_SYSTEM_PREFERRED_RNG requires.
Result<std::string> Ed25519NewPrivateKey() {
  std::string seed(kEd25519PrivateKeySize, '\0');
  const NTSTATUS st =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(seed.data()),
                      static_cast<ULONG>(seed.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(st)) {
    return Fail("random bytes: BCryptGenRandom failed (NTSTATUS 0x{:08x})",
                static_cast<unsigned long>(st));
  }
  return seed;
}

}  // namespace base
