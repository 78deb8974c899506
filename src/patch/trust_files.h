// The store's trust files under keys/: the root statements that hand the root role from one key
// to the next, and the delegation by which the root names the release keys that may sign channel
// pointers and manifests. Read by the launcher's trust walk and written by the publisher.
// Formats in doc/formats.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace patch {

// The one statement format this code reads and writes.
inline constexpr int64_t kTrustFormat = 1;
// Largest trust file read, by the launcher and by the publisher.
inline constexpr int64_t kMaxTrustFileBytes = 16 * 1024;
// Most release keys one delegation names.
inline constexpr size_t kMaxDelegatedKeys = 16;

inline constexpr std::string_view kKeysDir = "keys";
inline constexpr std::string_view kDelegationKey = "keys/delegation.json";
inline constexpr std::string_view kDelegationSigKey = "keys/delegation.json.sig";

// "keys/root/" + version + ".json": the root statement that makes a key root version version
// (2 and up; root version 1 is the key the launcher is built with).
std::string RootStatementKey(int64_t version);
// Its signature file: signed by the previous root key and by the new one.
std::string RootStatementSigKey(int64_t version);

// keys/root/{version}.json: from this version on, Key is the root key instead of Previous.
struct RootStatement {
  std::string Type;      // "type": always "root"
  int64_t Format = 0;    // "format": kTrustFormat
  int64_t Version = 0;   // "version": the root version it starts, at least 2
  std::string Previous;  // "previous": root key of Version - 1, 64 lowercase hexadecimal digits
  std::string Key;       // "key": the new root key, likewise
};

// keys/delegation.json: the release keys root version Root lets sign; every other key is not
// (a key an earlier delegation listed is thereby revoked).
struct Delegation {
  std::string Type;               // "type": always "delegation"
  int64_t Format = 0;             // "format": kTrustFormat
  int64_t Version = 0;            // "version": 1 for the store's first, one more for each next
  int64_t Root = 0;               // "root": the root version whose key signs it
  std::vector<std::string> Keys;  // "keys": release public keys, 64 lowercase hexadecimal digits
  std::string Expires;            // "expires": "YYYY-MM-DDTHH:MM:SSZ", until when it holds
};

// Compact JSON in record order and a line feed: the exact bytes that are signed.
std::string EncodeRootStatement(const RootStatement& s);
std::string EncodeDelegation(const Delegation& d);

// Decode and check the form: type, format, version (a root statement's must be version),
// well-formed distinct keys (1 to kMaxDelegatedKeys for a delegation), a valid expiry. The error
// says what is wrong, for the caller to wrap.
[[nodiscard]] base::Result<RootStatement> DecodeRootStatement(std::string_view bytes,
                                                              int64_t version);
[[nodiscard]] base::Result<Delegation> DecodeDelegation(std::string_view bytes);

// The 32 bytes of a public key written as 64 lowercase hexadecimal digits; empty when it is not.
std::string RawKey(std::string_view hex);

}  // namespace patch
