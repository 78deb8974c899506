/*
 * Builds patches from records, or from raw bytes where they must be malformed, and applies them to
 * one 20-byte old file. The table cases run both from a patch file through ApplyDelta and in small
 * pieces through a DeltaApplier, and the two paths must agree. The helpers turn an outcome into a
 * string, either the output or "error: " and the message, so one comparison covers success and
 * failure.
 */
#include "patch/delta_apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/compress.h"
#include "testing/files.h"
#include "testing/patches.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using rec = testenv::PatchRecord;

void number(std::string& out, uint64_t v) { testenv::AppendNumber(out, v); }
std::string block(const std::vector<rec>& recs) { return testenv::PatchBlock(recs); }

// Leaves the tag to the caller, so a test can put malformed blocks inside a valid zstd frame.
std::string frame(std::string_view raw) {
  auto z = base::Compress(raw, 3);
  EXPECT_TRUE(z);
  return z.value_or("");
}

std::string patchOf(const std::vector<rec>& recs) { return testenv::PatchOf(recs); }

class DeltaApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { testenv::WriteFile(oldPath(), kOld); }

  std::string oldPath() const { return dir_.path() + "/old"; }
  std::string patchPath() const { return dir_.path() + "/patch"; }
  std::string outPath() const { return dir_.path() + "/out"; }

  // Applies patch (from a file) for a new file of size bytes: the error's message, or the bytes
  // written.
  std::string apply(const std::string& patch, int64_t size) {
    testenv::WriteFile(patchPath(), patch);
    // Truncating matters because ApplyDelta does not cut out: after "copy" wrote 20 bytes, "extra
    // only" would otherwise read back as "new!456789abcdefghij".
    auto out = platform::Open(outPath(), platform::OpenMode::kReadWriteTrunc);
    EXPECT_TRUE(out);
    // EXPECT_TRUE records a failure but does not return, so the dereference below needs its own
    // check.
    if (!out) return "<no output>";
    base::Status st = ApplyDelta(oldPath(), patchPath(), *out, size);
    if (!st) return "error: " + st.error().message;
    return testenv::ReadFile(outPath());
  }

  // The same, fed in pieces of step bytes through a DeltaApplier.
  std::string applyInPieces(const std::string& patch, int64_t size, size_t step) {
    auto old = platform::Open(oldPath(), platform::OpenMode::kRead);
    auto out = platform::Open(outPath(), platform::OpenMode::kReadWriteTrunc);
    EXPECT_TRUE(old && out);
    if (!old || !out) return "<no files>";
    // Declared after old and out, so it is destroyed before the files it refers to.
    DeltaApplier a(*old, static_cast<int64_t>(kOld.size()), *out, size);
    // substr shortens the last piece. An empty patch feeds nothing at all, which leaves its error
    // to Finish.
    for (size_t at = 0; at < patch.size(); at += step) {
      if (base::Status st = a.Feed(std::string_view(patch).substr(at, step)); !st) {
        return "error: " + st.error().message;
      }
    }
    if (base::Status st = a.Finish(); !st) return "error: " + st.error().message;
    EXPECT_EQ(a.Made(), size);
    return testenv::ReadFile(outPath());
  }

  // No byte repeats, so a read at a wrong position changes the output. Digits stand at 0 to 9,
  // letters at 10 to 19.
  static inline const std::string kOld = "0123456789abcdefghij";
  testenv::TempDir dir_;
};

// In "seek back" the position goes 0, 17, 19 after two bytes, then 19 - 19 = 0. In "wraps" '0' is
// 48, and 48 + 255 = 303, which modulo 256 is 47, '/'.
TEST_F(DeltaApplyTest, MakesTheNewFile) {
  const struct {
    const char* name;
    std::vector<rec> recs;
    std::string want;
  } cases[] = {
      {"copy", {{0, std::string(20, '\0'), ""}}, kOld},
      {"extra only", {{0, "", "new!"}}, "new!"},
      // "0123" plus one each, then "XY", then back to 'a' (seek 6 from 4), "abc" plus zero.
      {"add, extra, seek",
       {{0, "\x01\x01\x01\x01", "XY"}, {6, std::string(3, '\0'), ""}},
       "1234XYabc"},
      // Forward to 'h', two bytes, then back to '0': seeks either way.
      {"seek back", {{17, std::string(2, '\0'), "-"}, {-19, std::string(1, '\0'), ""}}, "hi-0"},
      // The add bytes wrap round modulo 256.
      {"wraps", {{0, "\xff", ""}}, "/"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    const std::string patch = patchOf(c.recs);
    const auto size = static_cast<int64_t>(c.want.size());
    EXPECT_EQ(apply(patch, size), c.want) << c.name;
    // Steps of one byte split the tag and every number between calls; the last step feeds the
    // patch whole.
    for (size_t step : {size_t{1}, size_t{3}, patch.size()}) {
      EXPECT_EQ(applyInPieces(patch, size, step), c.want) << c.name << " in pieces of " << step;
    }
  }
}

TEST_F(DeltaApplyTest, LongOutputCrossesTheBuffers) {
  // Larger than the applier's buffers, with records both long and short.
  std::string want, extra = testenv::RandomBytes(3 * DeltaApplier::kDeltaBuffer + 17, 5);
  std::string raw;
  for (int b = 0; b < 10; ++b) {
    std::vector<rec> recs;
    for (int i = 0; i < 100; ++i) {
      // The old position carries over from block to block. Each record leaves it at 20, so all but
      // the very first must seek back by 20.
      recs.push_back({b == 0 && i == 0 ? 0 : -20, std::string(20, '\x02'), "x"});
      for (char c : kOld) want += static_cast<char>(c + 2);
      want += 'x';
    }
    raw += block(recs);
  }
  // One record of 393233 extra bytes: more than three buffers, yet within the 1048576 a block may
  // make.
  raw += block({{-20, "", extra}});
  want += extra;
  const std::string patch = std::string(kDeltaMagic) + frame(raw);
  EXPECT_EQ(apply(patch, static_cast<int64_t>(want.size())), want);
  EXPECT_EQ(applyInPieces(patch, static_cast<int64_t>(want.size()), 4096), want);
}

TEST_F(DeltaApplyTest, RefusesBadPatches) {
  const std::string good = patchOf({{0, "\x01\x01", "XY"}});  // "12XY"
  std::string longNumber = std::string(kDeltaMagic);
  // One record whose seek runs to eleven bytes, while a 64-bit LEB128 number needs ten at most.
  longNumber +=
      frame("\x01" + std::string(10, '\xff') + std::string(1, '\x01') + std::string(2, '\0'));
  std::string noRecords = std::string(kDeltaMagic) + frame(std::string(1, '\0'));
  std::string manyRecords;
  // The count, 65537, stands alone: were it accepted, the patch would end early instead of being a
  // bad record.
  number(manyRecords, kDeltaBlockRecords + 1);
  std::string bigRecord = std::string(kDeltaMagic);
  std::string big;
  number(big, 1);
  number(big, 0);
  number(big, 0);
  // One byte over the block limit. The case passes the same size for the new file, so the limit on
  // the whole output cannot be what refuses it.
  number(big, kDeltaBlock + 1);
  bigRecord += frame(big);
  std::string afterFrame = good + frame("z");
  // A frame by hand that asks for a 2^30-byte window (single raw block "ab").
  std::string bigWindow = std::string(kDeltaMagic) + std::string("\x28\xB5\x2F\xFD\x00", 5);
  // The window descriptor keeps the exponent less 10 in its upper five bits: 20 << 3 = 160. That
  // asks for 2^30 bytes where kDeltaWindowLog allows 2^24.
  bigWindow += static_cast<char>((30 - 10) << 3);
  bigWindow += std::string("\x11\x00\x00", 3) + "ab";
  // A seek must land within 0 to 20, the end included, so -1 and 21 are bad records; from 19 a
  // two-byte add starts validly but runs past the end. "half a record" has size 0 to show that
  // making enough bytes does not excuse an unfinished block. "half a block" keeps the four header
  // bytes and both add bytes but loses "XY", and nothing counts as made.
  const struct {
    const char* name;
    std::string patch;
    int64_t size;
    std::string want;
  } cases[] = {
      {"wrong tag", "RDP\x02" + good.substr(4), 4, "error: not a patch"},
      {"no tag", "RD", 4, "error: not a patch"},
      {"empty", "", 4, "error: not a patch"},
      {"not zstd", std::string(kDeltaMagic) + "garbage!", 4,
       "error: patch: not valid zstd data (Unknown frame descriptor)"},
      {"truncated", good.substr(0, good.size() - 2), 4,
       "error: patch ends early, after 0 of 4 bytes"},
      {"short output", good, 5, "error: patch ends early, after 4 of 5 bytes"},
      {"long output", good, 3, "error: patch makes more than 3 bytes"},
      {"past the old end", patchOf({{19, std::string(2, '\0'), ""}}), 2,
       "error: patch reads past the old file's end"},
      {"seek before the start", patchOf({{-1, std::string(1, '\0'), ""}}), 1,
       "error: patch: bad record"},
      {"seek past the end", patchOf({{21, "", "x"}}), 1, "error: patch: bad record"},
      {"record without bytes", patchOf({{0, "", ""}, {0, "", "x"}}), 1, "error: patch: bad record"},
      {"number too long", longNumber, 4, "error: patch: bad record"},
      {"half a record", std::string(kDeltaMagic) + frame(std::string("\x01\x00\x80", 3)), 0,
       "error: patch ends early, after 0 of 0 bytes"},
      {"half a block",
       std::string(kDeltaMagic) + frame(block({{0, "\x01\x01", "XY"}}).substr(0, 6)), 4,
       "error: patch ends early, after 0 of 4 bytes"},
      {"a block without records", noRecords, 4, "error: patch: bad record"},
      {"a block of too many records", std::string(kDeltaMagic) + frame(manyRecords), 4,
       "error: patch: bad record"},
      {"a record larger than a block", bigRecord, kDeltaBlock + 1, "error: patch: bad record"},
      {"data after the frame", afterFrame, 4, "error: patch: data after the end of the frame"},
      {"window too large", bigWindow, 4,
       "error: patch: not valid zstd data (Frame requires too much memory for decoding)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.patch, c.size), c.want) << c.name;
    // The message must not depend on whether Feed or Finish notices the fault.
    EXPECT_EQ(applyInPieces(c.patch, c.size, 1), c.want) << c.name << " byte by byte";
  }
}

TEST_F(DeltaApplyTest, MissingFilesAreErrors) {
  auto out = platform::Open(outPath(), platform::OpenMode::kReadWriteTrunc);
  ASSERT_TRUE(out);
  // The old file stands in as the patch because it exists, so kNotFound can only come from the
  // missing old path.
  base::Status st = ApplyDelta(dir_.path() + "/none", oldPath(), *out, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasKind(st.error(), base::ErrorKind::kNotFound)) << st.error().message;
  st = ApplyDelta(oldPath(), dir_.path() + "/none", *out, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasKind(st.error(), base::ErrorKind::kNotFound)) << st.error().message;
}

// The sum stops at the largest int64_t, since adding 4096 there would overflow.
TEST(DeltaCostTest, OneRequestMore) {
  EXPECT_EQ(DeltaCost(0), 4096);
  EXPECT_EQ(DeltaCost(100000), 104096);
  EXPECT_EQ(DeltaCost(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace patch
