#include "patch/verify.h"

#include <algorithm>
#include <numeric>

#include "base/parallel.h"
#include "patch/layout.h"
#include "patch/plan.h"
#include "patch/updater.h"
#include "platform/platform.h"

namespace patch {

std::vector<File> verifyAll(updater& u, std::string_view version, const std::vector<File>& list) {
  u.report(Phase::kVerify);
  std::vector<char> bad(list.size(), 0);
  // Largest files first: one file is one hash stream, so a large file started last would run
  // alone on one core at the end.
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return list[a].Size > list[b].Size; });
  base::ParallelFor(order.size(), base::HardwareThreads(), [&](size_t k) {
    const size_t i = order[k];
    const std::string path = staged(u.layout, version, list[i]);
    auto info = platform::Stat(path);
    bad[i] = !info || info->size != list[i].Size || !hashOK(path, list[i].SHA256);
  });
  std::vector<File> failed;
  for (size_t i = 0; i < list.size(); ++i) {
    if (bad[i]) failed.push_back(list[i]);
  }
  return failed;
}

}  // namespace patch
