#include <algorithm>
#include <numeric>
#include <vector>

#include "publish/delta.h"

namespace publish {

// Prefix doubling: suffixes sorted by their first k bytes, then by 2k from the ranks of both
// halves, until every rank differs. Slower than libdivsufsort, which the Windows build lacks.
base::Status SuffixSort(std::string_view data, std::span<int32_t> out) {
  if (out.size() != data.size()) {
    return base::Fail("suffix sort: {} slots for {} bytes", out.size(), data.size());
  }
  const auto n = static_cast<int64_t>(data.size());
  if (n == 0) return {};
  std::vector<int32_t> rank(n), next(n);
  for (int64_t i = 0; i < n; ++i) rank[i] = static_cast<unsigned char>(data[i]);
  std::iota(out.begin(), out.end(), 0);
  for (int64_t k = 1;; k *= 2) {
    const auto key = [&](int32_t i) {
      return std::pair<int32_t, int32_t>(rank[i], i + k < n ? rank[i + k] : -1);
    };
    std::sort(out.begin(), out.end(), [&](int32_t a, int32_t b) { return key(a) < key(b); });
    next[out[0]] = 0;
    for (int64_t i = 1; i < n; ++i) {
      next[out[i]] = next[out[i - 1]] + (key(out[i - 1]) < key(out[i]) ? 1 : 0);
    }
    rank.swap(next);
    if (rank[out[n - 1]] == n - 1 || k >= n) return {};
  }
}

}  // namespace publish
