#include "patch/pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include "platform/platform.h"

namespace patch {

namespace {

thread_local Pool* tCurrent = nullptr;

// Blocks of at least this size are aligned to it and asked for large pages: the common size of
// a large page.
constexpr size_t kLargePage = size_t{2} << 20;

}  // namespace

Pool* Pool::Current() { return tCurrent; }

Pool::~Pool() {
  for (const Block& b : blocks_) {
    // Unsized: not every compiler offers the sized forms by default.
    if (b.size >= kLargePage) {
      ::operator delete (b.begin, std::align_val_t{kLargePage});
    } else {
      ::operator delete(b.begin);
    }
  }
}

void Pool::destroy() { delete this; }

bool Pool::Owns(const void* p) const {
  const char* c = static_cast<const char*>(p);
  // Compared as addresses: the blocks are few.
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) {
    return std::less_equal<const char*>()(b.begin, c) &&
           std::less<const char*>()(c, b.begin + b.size);
  });
}

void* Pool::Allocate(size_t n, size_t align) {
  if (n % kWord == 0 && n / kWord < kFreeSizes && align <= kWord && n > 0) {
    if (void*& head = free_[n / kWord]; head != nullptr) {
      void* p = head;
      std::memcpy(&head, p, sizeof head);
      return p;
    }
  }
  const auto fits = [&] {
    const size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
    return next_ != nullptr && static_cast<size_t>(end_ - next_) >= pad &&
           static_cast<size_t>(end_ - next_) - pad >= n;
  };
  if (!fits()) {
    const size_t size = std::max(next_block_, n + align);
    Block b{nullptr, size};
    if (size >= kLargePage) {
      b.begin = static_cast<char*>(::operator new (size, std::align_val_t{kLargePage}));
      platform::AdviseLargePages(b.begin, size);
    } else {
      b.begin = static_cast<char*>(::operator new(size));
    }
    blocks_.push_back(b);
    next_ = b.begin;
    end_ = b.begin + size;
    next_block_ = size;
  }
  next_ += (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  void* p = next_;
  next_ += n;
  return p;
}

void Pool::Free(void* p, size_t n) {
  // Only pieces that a later Allocate of the same size can take, word aligned as those are.
  if (n % kWord != 0 || n / kWord >= kFreeSizes || n == 0 ||
      reinterpret_cast<uintptr_t>(p) % kWord != 0) {
    return;
  }
  void*& head = free_[n / kWord];
  std::memcpy(p, &head, sizeof head);
  head = p;
}

PoolScope::PoolScope(size_t first) : pool_(new Pool(first)), outer_(tCurrent) {
  pool_->Ref();
  tCurrent = pool_;
}

PoolScope::~PoolScope() {
  tCurrent = outer_;
  pool_->Unref();
}

}  // namespace patch
