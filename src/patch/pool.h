// Memory for the many small strings and lists of one large record (a parsed manifest's paths and
// chunk lists), carved from a few large blocks instead of one heap block each: filling the record
// then touches fresh memory block by block, and large blocks can have large pages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace patch {

// A set of blocks that hands out memory in pieces and releases it all at once, when the last
// allocator that refers to it is gone. Only the thread that holds a PoolScope for it takes memory
// from it; every other allocation of its allocators goes to the heap, so containers that use it
// may outlive the scope and the record, be moved, copied and changed on any thread.
class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Whether p lies in one of the blocks. The blocks stop changing when the scope ends.
  [[nodiscard]] bool Owns(const void* p) const;
  [[nodiscard]] size_t Blocks() const { return blocks_.size(); }

  // The pool that allocators made on this thread take memory from, or null.
  static Pool* Current();

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

  // REQUIRES: this is Current().
  void* Allocate(size_t n, size_t align);
  // Takes back the n bytes at p, which Allocate gave, for a later Allocate of as many.
  // REQUIRES: this is Current().
  void Free(void* p, size_t n);

 private:
  friend class PoolScope;
  explicit Pool(size_t first) : next_block_(first) {}
  ~Pool();
  // Out of line: the compiler cannot see the count, and sees a use after free where the last
  // reference was not dropped.
  void destroy();

  struct Block {
    char* begin;
    size_t size;
  };

  // Small pieces given back, by size in words: a list that grows one element at a time leaves
  // its earlier arrays behind, and the next list takes them up.
  static constexpr size_t kWord = sizeof(void*);
  static constexpr size_t kFreeSizes = 64;
  void* free_[kFreeSizes] = {};

  std::atomic<size_t> refs_{0};
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t next_block_;  // the size of the next block
};

// Makes a new pool current on this thread for its lifetime (the one before it current again
// afterwards). first: the size of the first block, best an estimate of all that the scope will
// take; a later block is at least as large as the one before. Not movable: scopes nest.
class PoolScope {
 public:
  explicit PoolScope(size_t first);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

  Pool& pool() { return *pool_; }

 private:
  Pool* pool_;
  Pool* outer_;
};

// An allocator that takes memory from the pool current on this thread when it was made (or its
// source was), while that pool is still current; from the heap otherwise. A container copied
// from one that uses a pool uses the heap: the copy owns its memory alone.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  PoolAllocator() noexcept : PoolAllocator(Pool::Current()) {}
  explicit PoolAllocator(Pool* pool) noexcept : pool_(pool) {
    if (pool_ != nullptr) pool_->Ref();
  }
  PoolAllocator(const PoolAllocator& other) noexcept : PoolAllocator(other.pool_) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : PoolAllocator(other.pool()) {}
  PoolAllocator& operator=(const PoolAllocator& other) noexcept {
    if (other.pool_ != nullptr) other.pool_->Ref();
    if (pool_ != nullptr) pool_->Unref();
    pool_ = other.pool_;
    return *this;
  }
  ~PoolAllocator() {
    if (pool_ != nullptr) pool_->Unref();
  }

  T* allocate(size_t n) {
    if (pool_ != nullptr && pool_ == Pool::Current()) {
      // A count past the address space fails here as it would for the heap.
      if (n > SIZE_MAX / sizeof(T)) return std::allocator<T>().allocate(n);
      return static_cast<T*>(pool_->Allocate(n * sizeof(T), alignof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    // Pool memory goes back with the whole pool, or for reuse while the pool is being filled.
    if (pool_ != nullptr && pool_->Owns(p)) {
      if (pool_ == Pool::Current()) pool_->Free(p, n * sizeof(T));
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  PoolAllocator select_on_container_copy_construction() const { return PoolAllocator(nullptr); }

  Pool* pool() const { return pool_; }

  template <typename U>
  friend bool operator==(const PoolAllocator& a, const PoolAllocator<U>& b) {
    return a.pool() == b.pool();
  }

 private:
  Pool* pool_;
};

}  // namespace patch
