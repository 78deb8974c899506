/*
 * Makes Ed25519 key pairs and turns keys from hexadecimal text into raw bytes. NewKeyFile derives
 * the public key before it opens the file, so a failure there leaves nothing on disk. ReadKeyFile
 * and ParsePublicKey share one path: trim the text, decode it, then check the decoded length.
 */
#include "publish/keys.h"

#include "base/crypto.h"
#include "platform/platform.h"

namespace publish {
namespace {

// The result points into s, so the text behind it must outlive every use of it.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> NewKeyFile(std::string_view path) {
  auto priv = base::Ed25519NewPrivateKey();
  if (!priv) return priv;
  auto pub = base::Ed25519PublicKey(*priv);
  if (!pub) return pub;
  // Exclusive create: an existing key is never replaced, and the mode is set before any secret
  // byte is written.
  auto f = platform::Open(path, platform::OpenMode::kCreateExclusive, 0600);
  if (!f) return std::unexpected(base::Errorf("key file: {}", base::W(f.error())));
  // The steps sit in one lambda so that a failure of any of them reaches the single cleanup below.
  auto write = [&]() -> base::Status {
    if (base::Status st = platform::Chmod(path, 0600); !st) return st;
    if (base::Status st = f->Write(base::HexEncode(*priv) + "\n"); !st) return st;
    if (base::Status st = f->Sync(); !st) return st;
    return f->Close();
  };
  // The exclusive open succeeded, so the file removed here is the one this call created, not an
  // earlier key.
  if (base::Status st = write(); !st) {
    (void)f->Close();
    (void)platform::Remove(path);
    return std::unexpected(base::Errorf("key file: {}", base::W(st.error())));
  }
  return base::HexEncode(*pub);
}

base::Result<std::string> ReadKeyFile(std::string_view path) {
  auto text = platform::ReadFile(path, 1024);
  if (!text) return std::unexpected(base::Errorf("key file: {}", base::W(text.error())));
  const std::string_view hex = trim(*text);
  auto key = base::HexDecode(hex);
  // The limit applies to the untrimmed text: a file padded past 1024 bytes with blanks is refused
  // too. The message names the path but not the contents, which may be secret.
  if (text->size() > 1024 || !key || key->size() != base::kEd25519PrivateKeySize) {
    return base::Fail("key file {} does not hold a private key (64 hexadecimal digits)",
                      base::Q(path));
  }
  return key;
}

base::Result<std::string> ParsePublicKey(std::string_view hex) {
  auto key = base::HexDecode(trim(hex));
  // HexDecode alone is not enough: 62 digits decode well but give 31 bytes.
  if (!key || key->size() != base::kEd25519PublicKeySize) {
    return base::Fail("public key {} is not 64 hexadecimal digits", base::Q(hex));
  }
  return key;
}

}  // namespace publish
