#include "patch/signature.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/key_id.h"

namespace patch {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kAlgorithm = "ed25519";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

base::Result<SignatureFile> ParseSignatureFile(std::string_view text) {
  text = trim(text);
  SignatureFile out;
  if (text.find_first_of(kSpace) == std::string_view::npos) {
    auto sig = base::HexDecode(text);
    if (!sig || sig->size() != base::kEd25519SignatureSize) {
      return base::Fail("not a signature (128 hexadecimal digits)");
    }
    out.Bare = true;
    out.Signatures.push_back({"", std::move(*sig)});
    return out;
  }
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = trim(text.substr(0, end));
    text = trim(text.substr(std::min(end + 1, text.size())));
    // "ed25519 <16 digits> <128 digits>", single spaces.
    constexpr size_t kLength = kAlgorithm.size() + 1 + base::kKeyIdDigits + 1 + 128;
    if (line.size() != kLength || !line.starts_with(kAlgorithm) || line[kAlgorithm.size()] != ' ' ||
        line[kAlgorithm.size() + 1 + base::kKeyIdDigits] != ' ') {
      return base::Fail("line {} is not \"ed25519 <key id> <signature>\"",
                        out.Signatures.size() + 1);
    }
    const std::string_view id = line.substr(kAlgorithm.size() + 1, base::kKeyIdDigits);
    const std::string_view hex = line.substr(kLength - 128);
    if (!base::IsKeyId(id) || !lowerHex(hex)) {
      return base::Fail("line {} is not \"ed25519 <key id> <signature>\"",
                        out.Signatures.size() + 1);
    }
    for (const KeyedSignature& s : out.Signatures) {
      if (s.KeyId == id) return base::Fail("key {} signs twice", id);
    }
    if (out.Signatures.size() == kMaxSignaturesPerFile) {
      return base::Fail("more than {} signatures", kMaxSignaturesPerFile);
    }
    out.Signatures.push_back({std::string(id), base::HexDecode(hex).value()});
  }
  return out;
}

base::Result<std::string> SignatureLine(std::string_view privateKey, std::string_view bytes) {
  auto pub = base::Ed25519PublicKey(privateKey);
  if (!pub) return pub;
  auto sig = base::Ed25519Sign(privateKey, bytes);
  if (!sig) return sig;
  return fmt::format("{} {} {}\n", kAlgorithm, base::KeyId(*pub), base::HexEncode(*sig));
}

bool SignedBy(const SignatureFile& f, std::string_view publicKey, std::string_view bytes) {
  const std::string id = f.Bare ? "" : base::KeyId(publicKey);
  for (const KeyedSignature& s : f.Signatures) {
    if (s.KeyId != id) continue;
    auto ok = base::Ed25519Verify(publicKey, bytes, s.Signature);
    return ok && *ok;
  }
  return false;
}

}  // namespace patch
