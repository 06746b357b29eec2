#pragma once

// Memory for the small objects that every request makes and drops again: the frames of tasks
// and the shared states of Futures. A freed block is kept, per thread and by size, for the
// next object of its size, so that a connection in steady state asks the heap for nothing.
// What is kept is bounded (keptBytesLimit); past it blocks go back to the heap. Blocks may be
// freed after the thread's pool is gone (at thread exit); they then go to the heap too.

#include <cstddef>

namespace dorvale {

// Blocks are kept up to this many bytes in all, per thread; a block larger than
// largestPooledBlock is never kept.
inline constexpr std::size_t keptBytesLimit = 2 * 1024 * 1024;
inline constexpr std::size_t largestPooledBlock = 32 * 1024;

// At least `size` bytes, aligned for any object. Raises std::bad_alloc as operator new does.
void* takeBlock(std::size_t size);

// Gives back a block that takeBlock returned for the same `size`.
void giveBackBlock(void* block, std::size_t size) noexcept;

// Hands every block this thread's pool keeps back to the heap, for a loop that has found
// nothing to do: what a burst left in the pool would otherwise stay for good.
void releaseKeptBlocks() noexcept;

// The pool as a standard allocator, for a container that a connection makes and drops again:
// its storage then comes from the blocks of an earlier connection rather than from the heap.
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: converts as std::allocator does

  T* allocate(std::size_t count) { return static_cast<T*>(takeBlock(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept { giveBackBlock(block, count * sizeof(T)); }

  friend bool operator==(PoolAllocator, PoolAllocator) noexcept { return true; }
};

}  // namespace dorvale
