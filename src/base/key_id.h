// Names of Ed25519 public keys, so that a signature can say which key made it and a message can
// name a key without printing all of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Digits of a key id.
inline constexpr size_t kKeyIdDigits = 16;

// The key id of a 32-byte public key: the first 8 bytes of its SHA-256 as 16 lowercase
// hexadecimal digits. Only a name: a signature is always verified under the whole key.
std::string KeyId(std::string_view publicKey);

// Whether text is a key id's form: exactly 16 lowercase hexadecimal digits.
bool IsKeyId(std::string_view text);

}  // namespace base
