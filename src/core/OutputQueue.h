#pragma once

// Output to a console (standard output) that never stops the loop: what the console does not
// take at once waits in a bounded queue and goes out when the loop reports the console
// writable, on either backend. A text that finds no room is left out and counted; a notice of
// how many takes its place in the stream once the console reads again.
//
// The console's open file description is shared with whoever started the process (a
// terminal, a shell's pipe), so its blocking mode stays as it is: a pipe or a terminal is
// opened anew, non-blocking, as a description of the queue's own; a socket is written with
// MSG_DONTWAIT. Anything else (a regular file, /dev/null, or a console that cannot be opened
// anew) takes each text with a plain blocking write, as if there were no queue.
//
// Belongs to the thread whose loop it registers with, unless shareBetweenThreads has been
// called: then texts come from any thread, each whole and in one piece, since every write and
// every flush holds the queue's lock, and what one thread's write left waiting goes out before
// anything another thread writes. A SIGINT that arrives while the queue changes is held back
// until the change is done (writeWaitingAtExit).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Dispatcher.h"
#include "core/Future.h"
#include "core/OwnedFd.h"

namespace dorvale {

class OutputQueue final : private ReadinessHandler {
 public:
  // The text that stands for `dropped` texts left out, with its line feed.
  using DroppedNotice = std::function<std::string(std::uint64_t dropped)>;

  // For `console` (not owned, stays open for the queue's life). `capacity` bounds the bytes
  // that wait; it is allocated when the console falls behind and given back once it has
  // caught up.
  OutputQueue(int console, std::size_t capacity, DroppedNotice notice);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Hands `text` to the console without waiting, or queues what it does not take. A text for
  // which the queue has no room whole is left out and counted. Never raises; a console that
  // has gone (EPIPE, EIO) takes nothing more, without a word.
  void write(std::string_view text);

  // Lets threads other than this one's write too, from before they start. The loop of the
  // thread whose write first finds the console full watches it from then on, for every
  // thread's waiting texts: it stays ready to flush whenever the console takes more, since
  // another thread may leave texts waiting at any moment and cannot reach that loop.
  void shareBetweenThreads() { m_shared = true; }

  // Whether the console is written without waiting (false: by plain blocking writes).
  bool writesWithoutWaiting() const { return m_mode != Mode::Blocking; }
  std::size_t waitingBytes() const { return m_tail - m_head; }
  // Whether the queue's memory is taken: only while texts wait.
  bool holdsBuffer() const { return m_buffer != nullptr; }
  std::uint64_t droppedTexts() const { return m_dropped; }

  // For the end of the process, async-signal-safe: writes what waits, then the notice of texts
  // left out since, then `farewell`. A console written without waiting gets about a second in
  // all to take it (exitWaitMs), and what it leaves is dropped; else blocking writes. Returns
  // false, writing nothing, when the signal `signal` interrupted a change of the queue (on any
  // thread): that change raises `signal` again as soon as it is done, and the caller returns from
  // its handler meanwhile. Once it has returned true the queue is the ending process's: a write or
  // flush that comes after, from another thread, waits until the process has ended.
  bool writeWaitingAtExit(int signal, std::string_view farewell = {}) noexcept;

  // How long the end of the process waits for a console that does not read: long enough for a
  // terminal or a busy reader to catch up, short enough that Ctrl+C still ends it at once.
  static constexpr long long exitWaitMs = 1000;

 private:
  enum class Mode : std::uint8_t { Blocking, OwnDescription, Socket };

  // Marks a change of the queue, for writeWaitingAtExit; raises a held-back signal at its end.
  class Change {
   public:
    explicit Change(OutputQueue& queue);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    OutputQueue& m_queue;
  };

  void onReady(std::uint32_t events) override;
  // Non-blocking writes of `text`, waiting for room no later than exitWaitMs after `start`;
  // false when the console has not taken all of it.
  bool writeBeforeExitDeadline(std::string_view text, const timespec& start) noexcept;
  // One non-blocking write: the bytes taken, 0 for none now, -1 when the console has gone.
  std::ptrdiff_t writeSome(std::string_view text);
  bool append(std::string_view text);
  void appendNoticeIfRoom();
  // The continuation of a wait for the console: flush, under the lock.
  void flushOnceWritable();
  void flush();
  void waitUntilWritable();
  void stopQueueing();

  int m_console;
  Mode m_mode = Mode::Blocking;
  OwnedFd m_own;  // the description written in OwnDescription and Socket modes
  std::size_t m_capacity;
  DroppedNotice m_notice;
  std::unique_ptr<char[]> m_buffer;
  // Bytes [m_head, m_tail) of m_buffer wait, oldest first.
  std::size_t m_head = 0;
  std::size_t m_tail = 0;
  std::uint64_t m_dropped = 0;
  bool m_gone = false;
  bool m_registered = false;
  bool m_waiting = false;  // a flush waits for m_writable
  bool m_shared = false;   // shareBetweenThreads
  // Held by every write and flush; the Ctrl+C hook never takes it (m_changing stands in).
  std::mutex m_mutex;
  Future<void> m_writable;
  // Reaches the queue from a flush that the loop has queued already; emptied at destruction.
  std::shared_ptr<OutputQueue*> m_self;
  // The notice as the last drop made it, for the end of the process: no formatting there.
  std::string m_exitNotice;
  std::atomic<bool> m_changing = false;
  std::atomic<int> m_heldSignal = 0;
};

}  // namespace dorvale
