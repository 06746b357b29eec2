#include "core/HeapRelease.h"

#include <malloc.h>

#include "core/BlockPool.h"
#include "core/Dispatcher.h"

namespace dorvale {

void HeapRelease::trimWhenDue(bool worked) {
  std::int64_t now = getMonoTime();
  if (now - m_lastTrim < interval) {
    return;
  }
  if (!worked) {
    // What the pool keeps serves a steady state that may be over; the next burst takes its
    // blocks from the heap, and so from the memory that the trim below gives back.
    releaseKeptBlocks();
  }
  trimNow();
  m_lastTrim = now;
  m_workedSinceTrim = false;
}

void HeapRelease::trimNow() {
  // With 0 the allocator keeps no pad at the top, and since glibc 2.8 it also gives back the
  // whole free pages inside each arena (madvise MADV_DONTNEED), not only the top of the heap.
  ::malloc_trim(0);
}

}  // namespace dorvale
