#pragma once

// Giving memory that a burst freed back to the system. The allocator keeps what a burst freed
// (the frames and buffers of thousands of connections, the page of a big listing) for the next
// burst and gives back only the top of its heap, and the block pool keeps up to its limit: a
// storm of peers that connect and reset would leave the server that much bigger for good. The
// server (serve, HttpServer.h) has its loop's turns observed (Dispatcher::observeTurns) to
// trim the heap at their quiet moments instead, at most once a second, and empties the block
// pool too at a turn that found nothing to do.

#include <cstdint>

namespace dorvale {

class HeapRelease {
 public:
  // The heap is trimmed at most once per this many nanoseconds of the monotonic clock.
  static constexpr std::int64_t interval = 1'000'000'000;
  // A busy loop reads the clock in one quiet turn of this many, so that its turns cost no
  // reading of it.
  static constexpr std::uint32_t quietTurnsPerLook = 64;

  // After a loop turn: `worked` when it did anything, `quiet` when the next wait may block (no
  // continuation is queued). At a quiet turn, once `interval` has passed since the last trim
  // and the loop has worked since (an idle loop has freed nothing and costs nothing), trims the
  // heap, and empties the block pool first when the turn found nothing to do.
  void afterTurn(bool worked, bool quiet) {
    m_workedSinceTrim |= worked;
    if (!quiet || !m_workedSinceTrim) {
      return;
    }
    // A turn without work may be the first of an idle loop, and is rare in a busy one; a busy
    // loop has a quiet moment every few turns, and only one in quietTurnsPerLook reads the
    // clock.
    if (worked && ++m_quietTurns % quietTurnsPerLook != 0) {
      return;
    }
    trimWhenDue(worked);
  }

  // Gives the free memory of every heap arena back to the system now (malloc_trim(3)).
  static void trimNow();

 private:
  // The clock's part of afterTurn, in a quiet turn that reads it.
  void trimWhenDue(bool worked);

  bool m_workedSinceTrim = false;
  std::uint32_t m_quietTurns = 0;
  std::int64_t m_lastTrim = 0;
};

}  // namespace dorvale
