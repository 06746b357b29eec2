#pragma once

// Memory for the small objects that every request makes and drops again: the frames of tasks
// and the shared states of Futures. A freed block is kept, per thread and by size, for the
// next object of its size, so that a connection in steady state asks the heap for nothing.
// What is kept is bounded (keptBytesLimit); past it blocks go back to the heap. Blocks may be
// freed after the thread's pool is gone (at thread exit); they then go to the heap too.
//
// Taking and giving back a kept block are inline: the sizes are the compiler's constants at
// nearly every call, so the size's class costs nothing, and a request takes and gives back
// half a dozen blocks.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned, so that a use after its owner freed it is still reported.
#define DORVALE_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define DORVALE_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define DORVALE_POISON(block, size) ((void)(block), (void)(size))
#define DORVALE_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace dorvale {

// Blocks are kept up to this many bytes in all, per thread; a block larger than
// largestPooledBlock is never kept.
inline constexpr std::size_t keptBytesLimit = 2 * 1024 * 1024;
inline constexpr std::size_t largestPooledBlock = 32 * 1024;

namespace detail {

// Sizes in steps of 32 bytes up to 2 KiB, where the frames and states of every connection
// lie and rounding would cost each connection memory, then in powers of two: a frame whose
// size changes with the compiler still finds its class, and 68 lists cover every size up to
// largestPooledBlock.
inline constexpr std::size_t blockStep = 32;
inline constexpr std::size_t steppedBytes = 2048;
inline constexpr std::size_t steppedClasses = steppedBytes / blockStep;
inline constexpr std::size_t blockClassCount =
    steppedClasses + std::bit_width(largestPooledBlock) - std::bit_width(steppedBytes);

constexpr std::size_t blockClassOf(std::size_t size) {
  if (size <= steppedBytes) {
    return size == 0 ? 0 : (size - 1) / blockStep;
  }
  return steppedClasses - 1 +
         static_cast<std::size_t>(std::bit_width(std::bit_ceil(size)) -
                                  std::bit_width(steppedBytes));
}

constexpr std::size_t blockClassSize(std::size_t sizeClass) {
  if (sizeClass < steppedClasses) {
    return (sizeClass + 1) * blockStep;
  }
  return steppedBytes << (sizeClass - steppedClasses + 1);
}

// A kept block holds the link to the next one of its class.
struct KeptBlock {
  KeptBlock* next;
};

// The thread's kept blocks. Trivially made and destroyed, so that reading it costs no check of
// whether it is made yet; what gives the blocks back at thread exit is registered with the
// first block kept (BlockPool.cpp), and marks the pool gone.
struct KeptBlocks {
  enum class Stage : std::uint8_t { Unregistered, Live, Gone };
  std::array<KeptBlock*, blockClassCount> heads = {};
  std::size_t keptBytes = 0;
  Stage stage = Stage::Unregistered;
};
inline thread_local constinit KeptBlocks keptBlocks;

// The heap's block, when none of the class of `size` is kept.
void* takeFromHeap(std::size_t size);
// Keeps `block` past the limits' test, registering the pool first, or gives it to the heap.
void keepOrFree(void* block, std::size_t size) noexcept;

}  // namespace detail

// At least `size` bytes, aligned for any object. Raises std::bad_alloc as operator new does.
inline void* takeBlock(std::size_t size) {
  if (size <= largestPooledBlock) {
    std::size_t sizeClass = detail::blockClassOf(size);
    detail::KeptBlocks& kept = detail::keptBlocks;
    if (detail::KeptBlock* block = kept.heads[sizeClass]) {
      DORVALE_UNPOISON(block, detail::blockClassSize(sizeClass));
      kept.heads[sizeClass] = block->next;
      kept.keptBytes -= detail::blockClassSize(sizeClass);
      return block;
    }
  }
  return detail::takeFromHeap(size);
}

// Gives back a block that takeBlock returned for the same `size`.
inline void giveBackBlock(void* block, std::size_t size) noexcept {
  detail::KeptBlocks& kept = detail::keptBlocks;
  std::size_t sizeClass = detail::blockClassOf(size);
  if (size <= largestPooledBlock && kept.stage == detail::KeptBlocks::Stage::Live &&
      kept.keptBytes + detail::blockClassSize(sizeClass) <= keptBytesLimit) {
    auto* freed = static_cast<detail::KeptBlock*>(block);
    freed->next = kept.heads[sizeClass];
    DORVALE_POISON(freed, detail::blockClassSize(sizeClass));
    kept.heads[sizeClass] = freed;
    kept.keptBytes += detail::blockClassSize(sizeClass);
    return;
  }
  detail::keepOrFree(block, size);
}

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
