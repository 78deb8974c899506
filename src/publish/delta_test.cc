/*
 * Checks patch making by using the patches: made-up old and new files go through MakeDelta, the
 * old file and the patch are written to a temporary folder, and ApplyDelta must rebuild the new
 * file byte for byte. Patch sizes are bounded as well, since a patch that merely carried the whole
 * new file would also round-trip. SuffixSort, which the matching rests on, is compared with a
 * plain sort of all suffixes.
 */
#include "publish/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "patch/delta_apply.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

TEST(SuffixSortTest, SortsEverySuffix) {
  // The explicit length 15 keeps the zero byte and the "ab" after it; without it the string would
  // end at the zero.
  for (const std::string& data :
       {std::string("banana"), std::string(1000, 'a'), std::string("abababababab\0ab", 15),
        testenv::RandomBytes(5000, 3), std::string("x")}) {
    std::vector<int32_t> sa(data.size());
    ASSERT_TRUE(SuffixSort(data, sa));
    std::vector<int32_t> want(data.size());
    std::iota(want.begin(), want.end(), 0);
    // A suffix that is a prefix of another sorts first, so "banana" gives 5, 3, 1, 0, 4, 2 and a
    // run of one letter gives its positions from last to first.
    std::sort(want.begin(), want.end(), [&](int32_t a, int32_t b) {
      return std::string_view(data).substr(a) < std::string_view(data).substr(b);
    });
    EXPECT_EQ(sa, want) << data.substr(0, 20);
  }
  std::vector<int32_t> none;
  EXPECT_TRUE(SuffixSort("", none));
  // Two slots for three bytes must be refused, not overrun.
  std::vector<int32_t> wrong(2);
  EXPECT_FALSE(SuffixSort("abc", wrong));
}

// Code-like bytes: runs of instructions whose 4-byte addresses a rebuild moves by delta.
std::string program(size_t n, unsigned seed, uint32_t delta) {
  std::string out = testenv::RandomBytes(n, seed);
  // Each 16-byte step holds one address in its bytes 4 to 7, and the bound keeps the last write
  // inside the string. At 16 the value is 48 with delta 0 and 112 with delta 0x40; with the same
  // seed nothing else differs.
  for (size_t at = 0; at + 8 <= n; at += 16) {
    uint32_t address = static_cast<uint32_t>(at * 3) + delta;
    std::memcpy(out.data() + at + 4, &address, 4);
  }
  return out;
}

class DeltaTest : public ::testing::Test {
 protected:
  // The patch from old to neu applied to old: the new file's bytes, or the error's message.
  std::string roundTrip(const std::string& old, const std::string& neu, const DeltaOptions& o,
                        size_t* patchSize = nullptr) {
    auto patch = MakeDelta(old, neu, o);
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(patch) << patch.error().message;
    if (!patch) return "<no patch>";
    if (patchSize != nullptr) *patchSize = patch->size();
    EXPECT_TRUE(patch->starts_with(patch::kDeltaMagic));
    const std::string oldPath = dir_.path() + "/old", patchPath = dir_.path() + "/patch";
    testenv::WriteFile(oldPath, old);
    testenv::WriteFile(patchPath, *patch);
    // The cases of a test share this folder and its file names, so truncation is needed: a shorter
    // result would otherwise keep the tail of the one before.
    auto out = platform::Open(dir_.path() + "/out", platform::OpenMode::kReadWriteTrunc);
    EXPECT_TRUE(out);
    if (base::Status st =
            patch::ApplyDelta(oldPath, patchPath, *out, static_cast<int64_t>(neu.size()));
        !st) {
      return "error: " + st.error().message;
    }
    return testenv::ReadFile(dir_.path() + "/out");
  }

  testenv::TempDir dir_;
};

TEST_F(DeltaTest, RoundTripsAndStaysSmall) {
  const std::string base = program(1 << 20, 1, 0);
  std::string inserted = base;
  inserted.insert(300000, "a few new bytes in the middle");
  std::string cut = base;
  cut.erase(500000, 70000);
  std::string moved = base.substr(600000) + base.substr(0, 600000);
  const std::string fresh = testenv::RandomBytes(50000, 9);
  // The limits follow from the data. The 50000 random bytes do not compress, so 50100 leaves 100
  // for everything else; a rebuilt file has 65536 moved addresses, so 40000 is less than a byte
  // for each.
  const struct {
    const char* name;
    std::string old, neu;
    size_t most;  // the patch's largest acceptable size
  } cases[] = {
      {"same", base, base, 1000},
      {"inserted", base, inserted, 1000},
      {"cut", base, cut, 1000},
      {"moved", base, moved, 1000},
      // Every address moves: the difference is regular, and far smaller than the file.
      {"rebuilt", base, program(1 << 20, 1, 0x40), 40000},
      {"rebuilt and grown", base, program(1 << 20, 1, 0x40) + fresh, 40000 + 50100},
      {"unrelated", base, fresh, 50100},
      {"from nothing", "", fresh, 50100},
      {"to nothing", base, "", 100},
      {"both empty", "", "", 100},
      {"tiny", "abc", "abd", 100},
  };
  for (const auto& c : cases) {
    size_t size = 0;
    EXPECT_EQ(roundTrip(c.old, c.neu, {}, &size), c.neu) << c.name;
    EXPECT_LE(size, c.most) << c.name;
  }
}

TEST_F(DeltaTest, PartsMatchedAtOnceMakeTheSameFile) {
  // Large enough for three parts of at least 4 MiB.
  const std::string old = program(13 << 20, 4, 0);
  std::string neu = program(13 << 20, 4, 0x80);
  // The insertion shifts all later bytes by three, so old and new no longer agree at one offset
  // throughout.
  neu.insert(5 << 20, "new");
  size_t one = 0, three = 0;
  EXPECT_EQ(roundTrip(old, neu, {.level = 3, .threads = 1}, &one), neu);
  EXPECT_EQ(roundTrip(old, neu, {.level = 3, .threads = 3}, &three), neu);
  // A part's edges cost a few records only.
  EXPECT_LE(three, one + 1000);
}

TEST_F(DeltaTest, RefusesBadLevels) {
  // 20 is the first level above the range; the refusal comes back as an error value with this
  // exact text.
  auto patch = MakeDelta("abc", "abd", {.level = 20});
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message, "compression level 20 is not between 1 and 19");
}

}  // namespace
}  // namespace publish
