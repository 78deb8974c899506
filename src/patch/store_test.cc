/*
 * Pins down the text forms the store relies on: the keys built from a channel, version or hash,
 * the escaping of keys for addresses, the JSON pointer in both directions, and UTC times. Most
 * checks compare against literal bytes, so a change of spelling, member order or white space shows
 * up here. The round-trip cases feed the encoder's output to the decoder, so the two must also
 * agree with each other. The tests share no state and can run in any order.
 */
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
  // The first two characters of the hash name the folder and stay in the file name too: "0a" and
  // 62 times "f" give objects/0a/0aff..., with all 64 characters after the last slash.
  const std::string h = "0a" + std::string(62, 'f');
  EXPECT_EQ(ObjectKey(h), "objects/0a/" + h);
}

TEST(StoreKeysTest, EscapedForAddresses) {
  // Escaping works byte by byte with upper-case hex digits, so a two-byte letter gives two
  // escapes. A "%" in the key is escaped like other reserved bytes: "%41" becomes "%2541" and is
  // not taken for an escape already made. The NUL case gives its length, 3, because a view made
  // from the bare literal would end after "a".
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

  // Absent members are no error and leave their fields empty, so a successful decode does not
  // prove that a version was given.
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
  // The quote and the backslash need JSON escapes and the last version holds multi-byte letters;
  // each must come back unchanged, both alone and inside the manifest key.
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

TEST(StoreKeysTest, ChannelSignature) {
  EXPECT_EQ(ChannelSigKey("stable"), "channels/stable.json.sig");
}

TEST(EncodePointerTest, SignedMembers) {
  const std::string digest(64, 'c');
  // The sequence is 2^63 - 1, the largest signed 64-bit value. It must keep every digit, which a
  // detour through a double would not allow: that rounds it to 2^63.
  const Pointer p{"2.0",  "manifests/2.0.json", digest,
                  "beta", 9223372036854775807,  "2027-01-31T23:59:59Z"};
  const std::string bytes = EncodePointer(p);
  EXPECT_EQ(bytes, R"({"version":"2.0","manifest":"manifests/2.0.json","sha256":")" + digest +
                       R"(","channel":"beta","sequence":9223372036854775807,)"
                       R"("expires":"2027-01-31T23:59:59Z"})"
                       "\n");
  Result<Pointer> back = DecodePointer(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Channel, "beta");
  EXPECT_EQ(back->Sequence, 9223372036854775807);
  EXPECT_EQ(back->Expires, "2027-01-31T23:59:59Z");
  // Members of the wrong type, or a sequence past the 64-bit limit, do not decode.
  for (const std::string_view bad :
       {R"({"sequence":"5"})", R"({"sequence":5.5})", R"({"sequence":9223372036854775808})",
        R"({"channel":["stable"]})", R"({"expires":1893456000})"}) {
    EXPECT_FALSE(DecodePointer(bad)) << bad;
  }
}

TEST(UtcTimeTest, FormatAndParse) {
  using namespace std::chrono;
  // A leap day, with a one-digit month, hour, minute and second, so that both the calendar and the
  // zero padding are tested.
  const sys_seconds t = sys_days(year(2028) / February / 29) + hours(7) + minutes(5) + seconds(9);
  EXPECT_EQ(FormatUTC(t), "2028-02-29T07:05:09Z");
  EXPECT_EQ(ParseUTC("2028-02-29T07:05:09Z"), t);
  EXPECT_EQ(ParseUTC("1970-01-01T00:00:00Z"), sys_seconds(seconds(0)));
  EXPECT_EQ(FormatUTC(sys_seconds(seconds(0))), "1970-01-01T00:00:00Z");
  // The form is strict: 2027 has no 29 February, second 60 is refused, and "+00:00" does not stand
  // in for "Z". The epoch is the earliest time accepted, so one second before it fails.
  for (const std::string_view bad :
       {"", "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-01T24:00:00Z",
        "2027-01-01T00:60:00Z", "2027-01-01T00:00:60Z", "2027-01-01 00:00:00Z",
        "2027-01-01T00:00:00", "2027-01-01T00:00:00+00:00", "1969-12-31T23:59:59Z",
        "2027-1-01T00:00:00Z", " 2027-01-01T00:00:00Z", "2027-01-01T00:00:0aZ"}) {
    EXPECT_FALSE(ParseUTC(bad)) << bad;
  }
}

}  // namespace
}  // namespace patch
