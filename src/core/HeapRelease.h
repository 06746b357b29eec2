#pragma once

// Giving memory that a burst freed back to the system. The allocator keeps what a burst freed
// (the frames and buffers of thousands of connections, the page of a big listing) for the next
// burst and gives back only the top of its heap, and the block pool keeps up to its limit: a
// storm of peers that connect and reset would leave the server that much bigger for good. The
// loop trims the heap at its quiet moments instead, at most once a second while it is busy,
// and empties the block pool too once it has gone idle.

#include <cstdint>

namespace dorvale {

class HeapRelease {
 public:
  // While the loop is busy, the heap is trimmed at most once per this many nanoseconds of the
  // monotonic clock.
  static constexpr std::int64_t interval = 1'000'000'000;

  // After a loop turn: `worked` when it did anything, `quiet` when the next wait may block (no
  // continuation is queued). The first turn that found nothing to do after work empties the
  // block pool and trims the heap; a quiet turn trims the heap if it has worked since the last
  // trim and `interval` has passed since then. An idle loop has freed nothing and costs nothing.
  void afterTurn(bool worked, bool quiet);

  // Gives the free memory of every heap arena back to the system now (malloc_trim(3)).
  static void trimNow();

 private:
  bool m_workedSinceTrim = false;
  bool m_workedSinceIdle = false;
  std::int64_t m_lastTrim = 0;
};

}  // namespace dorvale
