/*
 * Builds patches as bytes: numbers first, then the add and extra bytes, compressed behind a tag.
 */
#include "testing/patches.h"

#include <gtest/gtest.h>

#include "base/compress.h"
#include "patch/delta_apply.h"

namespace testenv {

void AppendNumber(std::string& out, uint64_t v) {
  // Seven bits a byte, lowest first, the top bit set while more follow: 300 gives AC 02.
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::string PatchBlock(const std::vector<PatchRecord>& recs) {
  std::string s, diff, extra;
  AppendNumber(s, recs.size());
  for (const PatchRecord& r : recs) {
    // Zigzag keeps small negative seeks short: 3 becomes 6 and -3 becomes 5.
    AppendNumber(s, (static_cast<uint64_t>(r.seek) << 1) ^ static_cast<uint64_t>(r.seek >> 63));
    AppendNumber(s, r.diff.size());
    AppendNumber(s, r.extra.size());
    diff += r.diff;
    extra += r.extra;
  }
  return s + diff + extra;
}

std::string PatchOfStream(const std::string& raw) {
  auto z = base::Compress(raw, 3);
  EXPECT_TRUE(z);
  return std::string(patch::kDeltaMagic) + z.value_or("");
}

std::string PatchOf(const std::vector<PatchRecord>& recs) {
  return PatchOfStream(recs.empty() ? "" : PatchBlock(recs));
}

}  // namespace testenv
