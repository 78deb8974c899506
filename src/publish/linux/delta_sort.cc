/*
 * Implements SuffixSort with libdivsufsort, after checking that the output has one slot per input
 * byte.
 */
#include <divsufsort.h>

#include "publish/delta.h"

namespace publish {

base::Status SuffixSort(std::string_view data, std::span<int32_t> out) {
  if (out.size() != data.size())
    return base::Fail("suffix sort: {} slots for {} bytes", out.size(), data.size());
  if (data.empty()) return {};
  // The length must fit the 32-bit saidx_t; kMaxDeltaOld, 2146435072 bytes, is just below that
  // limit.
  if (divsufsort(reinterpret_cast<const sauchar_t*>(data.data()), out.data(),
                 static_cast<saidx_t>(data.size())) != 0) {
    return base::Fail("suffix sort of {} bytes failed", data.size());
  }
  return {};
}

}  // namespace publish
