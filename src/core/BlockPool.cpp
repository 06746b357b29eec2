#include "core/BlockPool.h"

#include <new>

namespace dorvale {
namespace detail {
namespace {

void releaseAll(KeptBlocks& kept) noexcept {
  for (KeptBlock*& head : kept.heads) {
    while (head != nullptr) {
      KeptBlock* block = head;
      DORVALE_UNPOISON(block, sizeof(KeptBlock));
      head = block->next;
      ::operator delete(block);
    }
  }
  kept.keptBytes = 0;
}

// Gives the thread's kept blocks back at its exit, and sends those freed later to the heap.
struct ReleaseAtExit {
  ReleaseAtExit() = default;
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;
  ~ReleaseAtExit() {
    releaseAll(keptBlocks);
    keptBlocks.stage = KeptBlocks::Stage::Gone;
  }
};

}  // namespace

void* takeFromHeap(std::size_t size) {
  // A class's whole size, so that the block may be kept for the next of its class.
  return ::operator new(size <= largestPooledBlock ? blockClassSize(blockClassOf(size)) : size);
}

void keepOrFree(void* block, std::size_t size) noexcept {
  KeptBlocks& kept = keptBlocks;
  if (kept.stage == KeptBlocks::Stage::Unregistered && size <= largestPooledBlock) {
    static thread_local ReleaseAtExit release;
    kept.stage = KeptBlocks::Stage::Live;
    giveBackBlock(block, size);
    return;
  }
  ::operator delete(block);
}

}  // namespace detail

void releaseKeptBlocks() noexcept {
  detail::releaseAll(detail::keptBlocks);
}

}  // namespace dorvale
