// Patches made by hand in tests (the format of patch/delta_apply.h), record by record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testenv {

// One record of a patch: seek the old position, add diff to the old bytes, then copy extra.
struct PatchRecord {
  int64_t seek;
  std::string diff;  // the add bytes
  std::string extra;
};

// Appends v as unsigned LEB128.
void AppendNumber(std::string& out, uint64_t v);

// One block of records: the count, every record's numbers, the add bytes, the extra bytes.
std::string PatchBlock(const std::vector<PatchRecord>& recs);

// The tag and one zstd frame (level 3) holding raw.
std::string PatchOfStream(const std::string& raw);

// A whole patch of one block of recs, or of no block when recs is empty.
std::string PatchOf(const std::vector<PatchRecord>& recs);

}  // namespace testenv
