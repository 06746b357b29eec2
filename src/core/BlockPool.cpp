#include "core/BlockPool.h"

#include <array>
#include <bit>
#include <new>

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
namespace {

// Sizes in steps of 32 bytes up to 2 KiB, where the frames and states of every connection
// lie and rounding would cost each connection memory, then in powers of two: a frame whose
// size changes with the compiler still finds its class, and 68 lists cover every size up to
// largestPooledBlock.
constexpr std::size_t step = 32;
constexpr std::size_t stepped = 2048;
constexpr std::size_t steppedClasses = stepped / step;
constexpr std::size_t classCount =
    steppedClasses + std::bit_width(largestPooledBlock) - std::bit_width(stepped);

std::size_t classOf(std::size_t size) {
  if (size <= stepped) {
    return size == 0 ? 0 : (size - 1) / step;
  }
  return steppedClasses - 1 +
         static_cast<std::size_t>(std::bit_width(std::bit_ceil(size)) - std::bit_width(stepped));
}

std::size_t classSize(std::size_t sizeClass) {
  if (sizeClass < steppedClasses) {
    return (sizeClass + 1) * step;
  }
  return stepped << (sizeClass - steppedClasses + 1);
}

// A kept block holds the link to the next one of its class.
struct KeptBlock {
  KeptBlock* next;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    release();
    m_gone = true;
  }

  static bool gone() { return m_gone; }

  void* take(std::size_t sizeClass) {
    KeptBlock* block = m_heads[sizeClass];
    if (block == nullptr) {
      return ::operator new(classSize(sizeClass));
    }
    DORVALE_UNPOISON(block, classSize(sizeClass));
    m_heads[sizeClass] = block->next;
    m_keptBytes -= classSize(sizeClass);
    return block;
  }

  void keep(void* memory, std::size_t sizeClass) {
    if (m_keptBytes + classSize(sizeClass) > keptBytesLimit) {
      ::operator delete(memory);
      return;
    }
    auto* block = static_cast<KeptBlock*>(memory);
    block->next = m_heads[sizeClass];
    DORVALE_POISON(block, classSize(sizeClass));
    m_heads[sizeClass] = block;
    m_keptBytes += classSize(sizeClass);
  }

  void release() noexcept {
    for (KeptBlock*& head : m_heads) {
      while (head != nullptr) {
        KeptBlock* block = head;
        DORVALE_UNPOISON(block, sizeof(KeptBlock));
        head = block->next;
        ::operator delete(block);
      }
    }
    m_keptBytes = 0;
  }

 private:
  std::array<KeptBlock*, classCount> m_heads = {};
  std::size_t m_keptBytes = 0;
  // Trivially destructible, so that it can still be read while other thread-locals go.
  static thread_local bool m_gone;
};

thread_local bool Pool::m_gone = false;

Pool& threadPool() {
  static thread_local Pool pool;
  return pool;
}

}  // namespace

void* takeBlock(std::size_t size) {
  if (size > largestPooledBlock || Pool::gone()) {
    return ::operator new(size);
  }
  return threadPool().take(classOf(size));
}

void giveBackBlock(void* block, std::size_t size) noexcept {
  if (size > largestPooledBlock || Pool::gone()) {
    ::operator delete(block);
    return;
  }
  threadPool().keep(block, classOf(size));
}

void releaseKeptBlocks() noexcept {
  if (!Pool::gone()) {
    threadPool().release();
  }
}

}  // namespace dorvale
