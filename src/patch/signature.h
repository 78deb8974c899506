// Signature files of the store (beside a pointer, a manifest or a trust file): which key made
// each signature, and the signatures themselves. Formats in doc/formats.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace patch {

// At most this many signatures in one file (a root statement carries two).
inline constexpr size_t kMaxSignaturesPerFile = 4;

// One signature of a file: the key id of the key that made it (base::KeyId) and the 64 raw
// signature bytes.
struct KeyedSignature {
  std::string KeyId;
  std::string Signature;
};

// A signature file as read. Bare: the file of stores from before key ids, 128 hexadecimal
// digits with no key id, always made by the root key; Signatures then holds one entry with an
// empty KeyId.
struct SignatureFile {
  bool Bare = false;
  std::vector<KeyedSignature> Signatures;
};

// Reads either form: the bare one (128 hexadecimal digits in either case, white space around
// them) or lines "ed25519 <key id> <128 lowercase hexadecimal digits>", at most
// kMaxSignaturesPerFile, each key id once, white space around the whole allowed.
[[nodiscard]] base::Result<SignatureFile> ParseSignatureFile(std::string_view text);

// The line "ed25519 <key id> <signature>\n" of privateKey's signature over bytes.
[[nodiscard]] base::Result<std::string> SignatureLine(std::string_view privateKey,
                                                      std::string_view bytes);

// Whether f holds a signature by publicKey (found by its key id; a bare file counts as made by
// whichever key is asked for) that verifies over bytes.
bool SignedBy(const SignatureFile& f, std::string_view publicKey, std::string_view bytes);

}  // namespace patch
