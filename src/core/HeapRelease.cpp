#include "core/HeapRelease.h"

#include <malloc.h>

#include "core/BlockPool.h"
#include "core/Dispatcher.h"

namespace dorvale {

void HeapRelease::afterTurn(bool worked, bool quiet) {
  m_workedSinceTrim |= worked;
  if (!quiet || !m_workedSinceTrim) {
    return;
  }
  // A turn without work may be the first of an idle loop, and is rare in a busy one; a busy
  // loop has a quiet moment every few turns, and only one in quietTurnsPerLook reads the clock.
  if (worked && ++m_quietTurns % quietTurnsPerLook != 0) {
    return;
  }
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
