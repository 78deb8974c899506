// SHA-256, hexadecimal text and Ed25519: OpenSSL's libcrypto on Linux, CNG and libsodium on
// Windows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The 32 bytes of a SHA-256, as Sha256 gives them.
using Sha256Bytes = std::array<uint8_t, 32>;

// Streaming SHA-256. Owns the system's digest state; not copyable. One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  void Update(std::span<const uint8_t> bytes);
  // The digest of everything given so far. The object is reset afterwards.
  Sha256Bytes Finish();
  // Finish() as 64 lowercase hexadecimal digits.
  std::string FinishHex();

 private:
  void* ctx_;  // OpenSSL's EVP_MD_CTX, or the CNG hash of crypto_windows.cc
};

// The SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// Lowercase hexadecimal text of bytes, high nibble first.
std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Decodes hexadecimal text (either case, two digits per byte).
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 32;  // the RFC 8032 seed
inline constexpr size_t kEd25519SignatureSize = 64;

// Pure Ed25519 (RFC 8032: no pre-hash, no context). A public key of the wrong length is an error,
// a signature of the wrong length or one that does not match is false.
[[nodiscard]] Result<bool> Ed25519Verify(std::string_view publicKey, std::string_view message,
                                         std::string_view signature);
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// The public key of a private key (seed).
[[nodiscard]] Result<std::string> Ed25519PublicKey(std::string_view privateKey);
// A new random private key (seed).
[[nodiscard]] Result<std::string> Ed25519NewPrivateKey();

}  // namespace base
