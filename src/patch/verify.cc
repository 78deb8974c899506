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
    const File& f = list[i];
    const std::string path = staged(u.layout, version, f);
    auto info = platform::Lstat(path);
    if (!info || info->type != platform::FileType::kRegular || info->size != f.Size) {
      bad[i] = 1;
      return;
    }
    // A file whose every byte the build has hashed, in memory or read back, needs no second pass.
    if (auto it = u.built.find(destRel(f)); it != u.built.end()) {
      bad[i] = !it->second;
      return;
    }
    bad[i] = !hashOK(path, f.SHA256);
    u.readBack.fetch_add(f.Size, std::memory_order_relaxed);
  });
  std::vector<File> failed;
  for (size_t i = 0; i < list.size(); ++i) {
    if (bad[i]) failed.push_back(list[i]);
  }
  return failed;
}

}  // namespace patch
