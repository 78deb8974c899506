/*
 * Signs a short text with fresh Ed25519 keys, writes the signature in both file forms and checks
 * what ParseSignatureFile and SignedBy make of it. One loop runs the table: a case with an error
 * text must fail to parse with just that message, the others must parse and verify under pub. Two
 * checks after it try a key the file does not name and a file with too many lines.
 */
#include "patch/signature.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/key_id.h"

namespace patch {
namespace {

TEST(SignatureFileTest, BothFormsAndTheirFaults) {
  const std::string priv = base::Ed25519NewPrivateKey().value();
  const std::string pub = base::Ed25519PublicKey(priv).value();
  const std::string other = base::Ed25519PublicKey(base::Ed25519NewPrivateKey().value()).value();
  // Ed25519 signatures are deterministic, so this one equals the one SignatureLine makes from the
  // same key and bytes, and the texts can be compared.
  const std::string bare = base::HexEncode(base::Ed25519Sign(priv, "bytes").value());
  const std::string line = SignatureLine(priv, "bytes").value();
  EXPECT_EQ(line, "ed25519 " + base::KeyId(pub) + " " + bare + "\n");
  // The third case puts pub's signature under other's key id: parsing verifies nothing, and
  // SignedBy must pick the line by its id.
  const struct {
    std::string name;
    std::string file;
    std::string error;  // empty: parses and verifies under pub
  } cases[] = {
      {"bare with a line break", bare + "\n", ""},
      {"keyed", line, ""},
      {"keyed after another key's line", "ed25519 " + base::KeyId(other) + " " + bare + "\n" + line,
       ""},
      {"bare, odd digits", bare.substr(1), "not a signature (128 hexadecimal digits)"},
      {"keyed, upper-case key id", "ed25519 " + std::string(16, 'A') + " " + bare,
       "line 1 is not \"ed25519 <key id> <signature>\""},
      {"keyed, two spaces", "ed25519  " + base::KeyId(pub) + " " + bare,
       "line 1 is not \"ed25519 <key id> <signature>\""},
      {"one key twice", line + line, "key " + base::KeyId(pub) + " signs twice"},
  };
  for (const auto& c : cases) {
    auto f = ParseSignatureFile(c.file);
    if (!c.error.empty()) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().message;
    EXPECT_TRUE(SignedBy(*f, pub, "bytes")) << c.name;
    EXPECT_FALSE(SignedBy(*f, pub, "other bytes")) << c.name;
  }
  // A keyed file names its key: another key with a valid signature under the same id is not it.
  EXPECT_FALSE(SignedBy(ParseSignatureFile(line).value(), other, "bytes"));
  // Five different keys, so that the limit of 4 is hit and not the rule against one key twice.
  std::string five;
  for (int i = 0; i < 5; ++i)
    five += SignatureLine(base::Ed25519NewPrivateKey().value(), "b").value();
  EXPECT_EQ(ParseSignatureFile(five).error().message, "more than 4 signatures");
}

}  // namespace
}  // namespace patch
