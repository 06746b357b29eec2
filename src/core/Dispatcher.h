#pragma once

// The event loop: one per thread, created on first use. A turn has its backend (LoopBackend.h)
// hand at most one event of the kernel to the socket it belongs to, and then runs every queued
// continuation, including those queued while they run. Nothing here runs task code directly:
// sockets and timers only complete Futures, and completing a Future only queues continuations.
// The loop keeps the queues, the timers and the registrations; how the kernel is asked is the
// backend's business alone.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/DescriptorReserve.h"
#include "core/LoopBackend.h"

namespace dorvale {

// A continuation: a suspended task to resume, or any routine with its captured state.
using Callback = std::function<void()>;

// A queued continuation: the task to resume or, when there is none, the routine to call. A
// task's resumption, by far the most common, so costs no std::function.
struct Continuation {
  explicit Continuation(std::coroutine_handle<> task) : task(task) {}
  explicit Continuation(Callback&& routine) : routine(std::move(routine)) {}

  std::coroutine_handle<> task;
  Callback routine;
};

// Nanoseconds of the monotonic clock; the time base of timer deadlines.
std::int64_t getMonoTime();

// How long a turn may wait for readiness, in milliseconds (-1: no limit): 0 with continuations
// queued; otherwise `timeout`, shortened to reach the earliest timer one millisecond late.
int waitLimit(int timeout, bool callbacksQueued, std::optional<std::int64_t> nanosUntilTimer);

class Dispatcher {
 public:
  Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Appends `cb` to the queue of continuations; it runs in this turn's or the next turn's drain.
  void callSoon(Callback&& cb);
  // Appends the resumption of `task` to the same queue. Inline, and the queue's growth out of
  // line: every wait that suspends ends here.
  void resumeSoon(std::coroutine_handle<> task) {
    if (m_callbacks.size() == m_callbacks.capacity()) [[unlikely]] {
      resumeSoonGrowing(task);
      return;
    }
    m_callbacks.emplace_back(task);
  }

  // Queues `cb` for the next turn's drain, after that turn's readiness event, never for the
  // drain under way: a task that puts its resumption off with it lets the loop hand out the
  // events of other sockets in between. The wait of that turn does not block.
  void callNextTurn(Callback cb);

  // Queues `cb` behind every readiness event (on the ring: every completion) that the loop's
  // next look at the kernel brings: it runs in the drain of the turn that hands out the last of
  // them, or of that turn itself when there is none. A task that has taken many turns in a row
  // (accepting a full backlog) waits on it so that every socket found ready meanwhile has its
  // turn first, as it would behind a socket that the kernel reported again. The wait of that
  // turn does not block.
  void callBehindReadiness(Callback cb);

  // The same for the registered socket `fd`: `cb` runs only if that socket is still registered
  // then, so that a socket can put the rest of its work off (a file answer, piece by piece)
  // without a callback outliving it. Raises ValueError when `fd` is not registered.
  void callBehindReadinessOf(int fd, Callback cb);

  // One turn; `timeout` in milliseconds, -1 for no limit. Raises ValueError when there is
  // nothing at all to wait for, and passes on whatever a continuation raises.
  bool runOnce(int timeout);
  bool poll(int timeout = 500) { return runOnce(timeout); }

  // Runs turns of 500 ms at most for ever, telling the turn observer after each. An error that
  // escapes a turn is reported on standard error and ends the process with exit status 1.
  [[noreturn]] void runForever();

  // What runForever tells after each turn: whether it did anything, and whether the next wait
  // may block (no continuation is queued). A server gives the heap back at quiet moments so
  // (HeapRelease). One observer at a time: a later call takes the place of an earlier one.
  using TurnObserver = std::function<void(bool worked, bool quiet)>;
  void observeTurns(TurnObserver observer) { m_turnObserver = std::move(observer); }

  // Registers a non-blocking socket; `handler` (may be null) hears of its readiness until
  // `unregisterSocket`. The kernel watches it only from `watchSocket` on, so that a socket
  // whose every operation succeeds at once (a short connection) costs no call for it. The
  // target names the registration in the backend's operations. Raises OSError.
  SocketTarget registerSocket(int fd, ReadinessHandler* handler);

  // Forgets the socket and closes it; never fails. The backend ends what it still does for
  // the socket first: `underWay` are the numbers it gave the operations under way on it.
  void closeSocket(OwnedFd fd, std::span<const std::uint32_t> underWay = {}) noexcept;

  // The kernel's side of this loop, for the sockets' transports and the file calls.
  LoopBackend& backend() const { return *m_backend; }

  // Has the kernel report a registered socket's readiness unless it does already. It reports
  // the readiness the socket has at that moment, so an operation that found EAGAIN and calls
  // this before it waits misses nothing. Raises OSError.
  void watchSocket(int fd);

  // Forgets the socket and every event of it still queued in this loop; the caller closes the
  // descriptor. Whatever the backend still does for it ends first.
  void unregisterSocket(int fd) noexcept;

  // For the backend. Whether `target` is still registered (with that generation), and the
  // handler of its readiness (may be null).
  bool isLive(SocketTarget target) const {
    return isRegistered(target.fd) &&
           m_registrations[static_cast<std::size_t>(target.fd)].generation == target.generation;
  }
  ReadinessHandler* readinessHandler(int fd) const {
    return m_registrations[static_cast<std::size_t>(fd)].handler;
  }
  // Whether anybody waits behind the next batch of events (callBehindReadiness) or behind the
  // one being handed out.
  bool waitsBehindNextBatch() const { return !m_behindNextBatch.empty(); }
  bool waitsBehindThisBatch() const { return !m_behindThisBatch.empty(); }
  // The kernel has just been asked for a new batch: those waiting for one go behind it. The
  // usual turn has nobody waiting, and learns so without a call.
  void startBatch() {
    if (!m_behindNextBatch.empty()) {
      moveBehindThisBatch();
    }
  }
  // The last event of the batch has been handed out: those behind it are due.
  void endBatch() {
    if (!m_behindThisBatch.empty()) {
      queueBehindThisBatch();
    }
  }

  // Raises ValueError when `fd` is not registered.
  void verifyPresence(int fd) const {
    if (!isRegistered(fd)) {
      raiseNotRegistered();
    }
  }
  // Whether the kernel watches a registered socket's readiness (watchSocket).
  bool isWatched(int fd) const;
  bool hasQueuedCallbacks() const {
    return m_callbacksHead < m_callbacks.size() || !m_nextTurnCallbacks.empty() ||
           !m_behindNextBatch.empty() || !m_behindThisBatch.empty();
  }

  // Queues `onDue` when the monotonic clock passes `deadline` (nanoseconds, getMonoTime).
  void addTimer(std::int64_t deadline, Callback onDue);

  // Descriptors the loop holds: its sockets and the files of the backend's file calls.
  std::size_t descriptorsHeld() const { return m_handleCount + m_backend->fileDescriptorsHeld(); }

  // The server's policy of descriptors for this loop's connections (DescriptorReserve.h).
  DescriptorReserve& descriptorReserve() { return m_descriptorReserve; }

  // Tells the registered socket `fd` (its handler, as an EPOLLIN readiness) once a registered
  // socket has been closed, or at the latest after descriptorWaitMilliseconds: for an accept
  // that waits for a descriptor to come free. One socket waits so at a time; a later call takes
  // the place of an earlier one.
  static constexpr int descriptorWaitMilliseconds = 100;
  void wakeWhenDescriptorFreed(int fd);

 private:
  struct Registration {
    ReadinessHandler* handler = nullptr;
    std::uint32_t generation = 0;  // tells a stale event of a closed socket from a new one's
    bool registered = false;
    bool watched = false;  // watchSocket
  };
  struct Timer {
    std::int64_t deadline;
    std::uint64_t sequence;  // equal deadlines fire in the order they were added
    Callback onDue;
  };

  [[noreturn]] static void raiseNotRegistered();
  bool isRegistered(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < m_registrations.size() &&
           m_registrations[static_cast<std::size_t>(fd)].registered;
  }
  void moveBehindThisBatch();
  void queueBehindThisBatch();
  // The usual turn has no timer due, and learns so without a call or a look at the clock.
  bool processTimers() { return !m_timers.empty() && fireDueTimers(); }
  bool fireDueTimers();
  std::optional<std::int64_t> nanosUntilEarliestTimer() const;
  Registration* liveRegistration(SocketTarget target);
  bool processPendingCallbacks();
  // The routine queued at `index`, moved out first: it may queue more, which can move the queue.
  [[gnu::noinline]] void runRoutine(std::size_t index);
  [[gnu::noinline]] void resumeSoonGrowing(std::coroutine_handle<> task);
  void descriptorFreed();
  void wakeDescriptorWaiter();

  std::vector<Registration> m_registrations;  // indexed by descriptor
  std::size_t m_handleCount = 0;
  std::vector<Timer> m_timers;  // a min-heap on (deadline, sequence)
  std::uint64_t m_timerSequence = 0;
  std::vector<Continuation> m_callbacks;  // FIFO: runs from m_callbacksHead, emptied when drained
  std::size_t m_callbacksHead = 0;
  std::vector<Callback> m_nextTurnCallbacks;  // join m_callbacks when the next drain begins
  std::vector<Callback> m_behindNextBatch;    // behind the events the next fetch brings
  std::vector<Callback> m_behindThisBatch;    // join m_callbacks once these are handed out
  DescriptorReserve m_descriptorReserve{*this};
  std::optional<SocketTarget> m_descriptorWaiter;  // the socket told of a freed descriptor
  bool m_descriptorTimerArmed = false;
  TurnObserver m_turnObserver;  // observeTurns
  // Last, so that it goes first: nothing it hands out reaches a loop being taken apart.
  std::unique_ptr<LoopBackend> m_backend;
};

// Asked before every file call on the ring and every accept: inline, as the loop's count is.
inline std::size_t DescriptorReserve::spare(std::size_t alsoHeld) {
  if (!m_budget) {
    measure();
  }
  return m_budget->spare(m_loop.descriptorsHeld() + alsoHeld);
}

namespace detail {
// This thread's loop once it is made: asked for at every socket operation, so the usual call
// is one load, without the check of a thread-local object that may not be made yet.
inline thread_local constinit Dispatcher* threadLoop = nullptr;
Dispatcher& makeThreadLoop();
}  // namespace detail

// This thread's loop, created on first use.
inline Dispatcher& getGlobalDispatcher() {
  if (Dispatcher* loop = detail::threadLoop) {
    return *loop;
  }
  return detail::makeThreadLoop();
}

void callSoon(Callback&& cb);
inline void resumeSoon(std::coroutine_handle<> task) {
  getGlobalDispatcher().resumeSoon(task);
}
[[noreturn]] void runForever();

}  // namespace dorvale
