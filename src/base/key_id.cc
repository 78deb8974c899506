/*
 * Names a public key by the leading digits of its SHA-256 and checks text for that form, lowercase
 * only.
 */
#include "base/key_id.h"

#include <algorithm>

#include "base/crypto.h"

namespace base {

std::string KeyId(std::string_view publicKey) {
  return Sha256Hex(publicKey).substr(0, kKeyIdDigits);
}

bool IsKeyId(std::string_view text) {
  return text.size() == kKeyIdDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace base
