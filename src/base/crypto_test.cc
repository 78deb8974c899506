/*
 * Tests hashing, hexadecimal text and Ed25519 against published answers and by round trip. They
 * use only the common interface and expect exact error texts for wrong key lengths, so each
 * system's implementation has to give the same results and messages.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace base {
namespace {

TEST(CryptoTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update(std::string_view("a"));
  h.Update(std::string_view("bc"));
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  // Nothing was added since the last FinishHex, so a digest left over from "abc" would show here.
  EXPECT_EQ(h.FinishHex(), Sha256Hex("")) << "Finish resets";
}

// A million 'a' (the FIPS 180-2 long message) fed in pieces of uneven sizes, and one call.
TEST(CryptoTest, Sha256LongMessageInPieces) {
  const std::string million(1'000'000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  Sha256 h;
  size_t at = 0;
  // Pieces grow as 1, 4, 13, 40 and so on, so their edges fall at many offsets within SHA-256's
  // 64-byte blocks. The thirteenth would be 797161 bytes and is cut to the 601426 that remain.
  for (size_t piece = 1; at < million.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, million.size() - at);
    h.Update(std::span(reinterpret_cast<const uint8_t*>(million.data() + at), n));
    at += n;
  }
  EXPECT_EQ(h.FinishHex(), want);
  EXPECT_EQ(Sha256Hex(million), want);
}

TEST(CryptoTest, HexRoundTripAndErrors) {
  // The length is given explicitly, so the view does not depend on a terminating zero.
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab\xff", 3)), "01abff");
  EXPECT_EQ(HexDecode("01ABff").value(), std::string("\x01\xab\xff", 3));
  // The two failures differ: "abc" has an odd length, while "zz" has an even length but no valid
  // digit.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

// RFC 8032, section 7.1, test 2.
TEST(CryptoTest, Ed25519Rfc8032Vector) {
  const std::string priv =
      HexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value();
  const std::string pub =
      HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c").value();
  const std::string msg = HexDecode("72").value();
  const std::string sig = HexDecode(
                              "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")
                              .value();
  EXPECT_EQ(Ed25519PublicKey(priv).value(), pub);
  // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
  EXPECT_EQ(Ed25519Sign(priv, msg).value(), sig);
  EXPECT_TRUE(Ed25519Verify(pub, msg, sig).value());
  EXPECT_FALSE(Ed25519Verify(pub, "other", sig).value());
  // 63 bytes must give false and not an error; value() would throw on an error.
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(1)).value());
  const auto badKey = Ed25519Verify(pub.substr(0, 31), msg, sig);
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(badKey.error().message, "ed25519 public key must be 32 bytes, not 31");
  // Lengths of 31 and 33 bytes, one on each side of the valid size, tried on both functions that
  // take a private key.
  for (const std::string& shortKey : {priv.substr(1), priv + "x"}) {
    const std::string want =
        fmt::format("ed25519 private key must be 32 bytes, not {}", shortKey.size());
    const auto sign = Ed25519Sign(shortKey, msg);
    ASSERT_FALSE(sign.has_value());
    EXPECT_EQ(sign.error().message, want);
    const auto derived = Ed25519PublicKey(shortKey);
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error().message, want);
  }
}

// Fresh keys have no known answer, so this checks that the three operations agree with each other.
TEST(CryptoTest, NewKeysSignAndVerify) {
  const std::string priv = Ed25519NewPrivateKey().value();
  const std::string pub = Ed25519PublicKey(priv).value();
  const std::string sig = Ed25519Sign(priv, "manifest bytes").value();
  EXPECT_TRUE(Ed25519Verify(pub, "manifest bytes", sig).value());
  // Two random 32-byte seeds are equal only with negligible probability, so a match means the
  // generator is not random.
  EXPECT_NE(Ed25519NewPrivateKey().value(), priv);
}

}  // namespace
}  // namespace base
