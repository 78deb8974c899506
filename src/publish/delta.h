// Making binary patches (patch/delta_apply.h has the format and the applier): from an old file
// to a new one, for the launcher to fetch instead of the chunks the new file lacks.
//
// The difference is found as bsdiff finds it: a suffix array of the old file gives, at each
// place of the new file, the longest stretch the old file holds; stretches that mostly agree with
// the old file at a steady offset become add bytes (the difference, mostly zeros where only
// addresses moved), the rest extra bytes. The record stream is then compressed with zstd.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace publish {

// The largest old file a patch is made from: the suffix array takes four bytes per byte of it.
inline constexpr int64_t kMaxDeltaOld = int64_t{2047} * 1024 * 1024;

struct DeltaOptions {
  int level = 19;   // zstd level of the record stream
  int threads = 1;  // the new file is matched in this many parts at once, and compressed so
};

// The patch that makes neu from old. Errors: an old file larger than kMaxDeltaOld, and
// compression failures.
[[nodiscard]] base::Result<std::string> MakeDelta(std::string_view old, std::string_view neu,
                                                  const DeltaOptions& o = {});

// The suffix array of data: the start of every suffix, in lexicographic order. One definition
// per system (delta_sort.cc with libdivsufsort; delta_sort_windows.cc its own).
[[nodiscard]] base::Status SuffixSort(std::string_view data, std::span<int32_t> out);

}  // namespace publish
