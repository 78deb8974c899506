#include "patch/store.h"

#include <gtest/gtest.h>

namespace patch {
namespace {

using base::Result;

TEST(StoreKeysTest, Forms) {
  EXPECT_EQ(ChannelKey("beta"), "channels/beta.json");
  EXPECT_EQ(ChannelKey("stable"), "channels/stable.json");
  EXPECT_EQ(ManifestKey("2026.10.22.151928"), "manifests/2026.10.22.151928.json");
  EXPECT_EQ(SigKey("2026.10.22.151928"), "manifests/2026.10.22.151928.json.sig");
  const std::string h = "0a" + std::string(62, 'f');
  EXPECT_EQ(ObjectKey(h), "objects/0a/" + h);
}

TEST(StoreKeysTest, EscapedForAddresses) {
  const struct {
    std::string_view key, want;
  } cases[] = {
      {"objects/0a/0aff", "objects/0a/0aff"},
      {"manifests/1.0_rc-2~x.json", "manifests/1.0_rc-2~x.json"},
      {"manifests/1.0 beta#2?x=%41&y+z.json", "manifests/1.0%20beta%232%3Fx%3D%2541%26y%2Bz.json"},
      {"channels/\xc3\xa9t\xc3\xa9\n.json", "channels/%C3%A9t%C3%A9%0A.json"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeKey(c.key), c.want) << c.key;
}

TEST(DecodePointerTest, Members) {
  const std::string digest(64, 'a');
  Result<Pointer> p = DecodePointer(
      R"({"version":"1.0","manifest":"manifests/1.0.json","sha256":")" + digest + R"("})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Version, "1.0");
  EXPECT_EQ(p->Manifest, "manifests/1.0.json");
  EXPECT_EQ(p->SHA256, digest);

  // Extra members are skipped; names match without regard to case.
  p = DecodePointer(R"({"Version":"2","MANIFEST":"m","Sha256":"s","published":"today","n":[1]})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Version, "2");
  EXPECT_EQ(p->Manifest, "m");
  EXPECT_EQ(p->SHA256, "s");

  p = DecodePointer("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, "");
}

TEST(EncodePointerTest, BytesAndRoundTrip) {
  const std::string digest(64, 'c');
  EXPECT_EQ(EncodePointer("2026.10.22.151928", digest),
            R"({"version":"2026.10.22.151928","manifest":"manifests/2026.10.22.151928.json",)"
            R"("sha256":")" +
                digest + "\"}\n");
  // The JSON conventions escape what an HTML page must not show raw.
  EXPECT_EQ(EncodePointer("1<2", "s"),
            R"({"version":"1\u003c2","manifest":"manifests/1\u003c2.json","sha256":"s"})"
            "\n");
  for (const std::string_view version : {"1.0", "a\"b", "x\\y", "\xc3\xa9t\xc3\xa9"}) {
    Result<Pointer> p = DecodePointer(EncodePointer(version, digest));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Version, version);
    EXPECT_EQ(p->Manifest, ManifestKey(version));
    EXPECT_EQ(p->SHA256, digest);
  }
}

TEST(DecodePointerTest, Errors) {
  Result<Pointer> p = DecodePointer("<html><body>502 Bad Gateway</body></html>");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message,
            "invalid JSON at byte 0: unexpected character '<' where a value should begin");
  p = DecodePointer(R"({"version":1})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, R"(member "version": expected a string, not a number)");
  p = DecodePointer(R"(["version"])");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "expected an object, not an array");
}

}  // namespace
}  // namespace patch
