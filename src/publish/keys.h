// Signing keys of the publisher.
//
// A key file holds the 32-byte Ed25519 private key (the RFC 8032 seed) as 64 hexadecimal digits
// and a line feed, readable by its owner only (mode 0600).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace publish {

// Creates a new key file at path (never over an existing file) and returns the public key as 64
// lowercase hexadecimal digits. The private key is never returned or printed.
[[nodiscard]] base::Result<std::string> NewKeyFile(std::string_view path);

// Reads a key file: the private key's 32 bytes.
[[nodiscard]] base::Result<std::string> ReadKeyFile(std::string_view path);

// Decodes a public key given as 64 hexadecimal digits.
[[nodiscard]] base::Result<std::string> ParsePublicKey(std::string_view hex);

}  // namespace publish
