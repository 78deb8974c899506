#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace platform {

void AdviseLargePages(void* p, size_t n) {
  // A shorter range holds no large page, and each advised range is a mapping of its own in the
  // kernel's books: small blocks inside the heap are left alone.
  constexpr size_t kLargePage = size_t{2} << 20;
  if (n < kLargePage) return;
  // madvise takes whole pages: only those wholly inside the range, so that no neighbour changes.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end <= begin) return;
  // Refused (no transparent huge pages) or not: the memory works the same either way.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform
