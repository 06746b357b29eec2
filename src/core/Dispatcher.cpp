#include "core/Dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/Errors.h"

namespace dorvale {
namespace {

// Edge-triggered: the kernel reports a socket once per change, and every operation is tried at
// once before it waits, so no epoll_ctl is needed per operation.
constexpr std::uint32_t watchedEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// The same readiness through the ring: a multishot poll reports each change, as the edge does.
constexpr std::uint32_t polledEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP;

// DORVALE_LOOP=epoll builds a program that never tries the ring.
constexpr bool ringAllowed = DORVALE_LOOP_EPOLL == 0;

std::uint64_t eventKey(int fd, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

// Orders the timer heap so that its front is the earliest deadline, the oldest among equals.
constexpr auto laterTimer = [](const auto& left, const auto& right) {
  if (left.deadline != right.deadline) {
    return left.deadline > right.deadline;
  }
  return left.sequence > right.sequence;
};

}  // namespace

std::int64_t getMonoTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int waitLimit(int timeout, bool callbacksQueued, std::optional<std::int64_t> nanosUntilTimer) {
  if (callbacksQueued) {
    return 0;
  }
  if (!nanosUntilTimer) {
    return timeout;
  }
  std::int64_t untilTimer = std::max<std::int64_t>(0, *nanosUntilTimer / 1'000'000 + 1);
  if (timeout >= 0 && timeout < untilTimer) {
    return timeout;
  }
  return static_cast<int>(std::min<std::int64_t>(untilTimer, 1'000'000'000));
}

Dispatcher::Dispatcher()
    : m_ring(ringAllowed ? Ring::tryCreate() : nullptr),
      m_epoll(m_ring ? OwnedFd() : epollCreate()) {
  m_registrations.reserve(64);
  m_callbacks.reserve(64);
}

void Dispatcher::callSoon(Callback&& cb) {
  m_callbacks.emplace_back(std::move(cb));
}

void Dispatcher::resumeSoon(std::coroutine_handle<> task) {
  m_callbacks.emplace_back(task);
}

void Dispatcher::callNextTurn(Callback cb) {
  m_nextTurnCallbacks.push_back(std::move(cb));
}

void Dispatcher::callBehindReadiness(Callback cb) {
  m_behindNextBatch.push_back(std::move(cb));
}

void Dispatcher::callBehindReadinessOf(int fd, Callback cb) {
  verifyPresence(fd);
  RingTarget target{fd, m_registrations[static_cast<std::size_t>(fd)].generation};
  m_behindNextBatch.push_back([this, target, cb = std::move(cb)] {
    if (liveRegistration(target) != nullptr) {
      cb();
    }
  });
}

bool Dispatcher::runOnce(int timeout) {
  // 1. With nothing registered, no timer, no file operation under way and no continuation, a
  // wait would never end.
  if (m_handleCount == 0 && m_timers.empty() && !hasQueuedCallbacks() &&
      !(m_ring && m_ring->fileOperationsUnderWay())) {
    raise(ValueError("No handles or timers registered in dispatcher."));
  }
  bool didSomething = false;

  // 2. Timers whose deadline has passed, earliest first.
  didSomething |= processTimers();

  // 3. The wait limit: none when continuations are queued, else up to the earliest timer.
  int limit = waitLimit(timeout, hasQueuedCallbacks(), nanosUntilEarliestTimer());

  // 4. One completion, or one readiness event. The kernel is asked only when none is left
  //    from the last wait, so a burst costs one system call for many turns; each turn still
  //    hands over a single one. On the ring that call also submits what the turns queued.
  didSomething |= m_ring ? deliverCompletion(limit) : deliverReadiness(limit);

  // 5. Timers again: the wait may have lasted past a deadline.
  didSomething |= processTimers();

  // 6. Every queued continuation, and those they queue in turn: task code runs only here.
  didSomething |= processPendingCallbacks();
  return didSomething;
}

void Dispatcher::runForever() {
  try {
    for (;;) {
      bool worked = poll();
      m_heapRelease.afterTurn(worked, !hasQueuedCallbacks());
    }
  } catch (...) {
    // The last stop of an error that no task handled: the process ends with its report
    // rather than serving on in an unknown state.
    reportUnhandledError(std::current_exception());
    // NOTE: std::exit would destroy this loop while continuations it still holds may own
    // sockets, whose close needs the loop; the streams are flushed by hand instead.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void Dispatcher::registerSocket(int fd, ReadinessHandler* handler) {
  if (fd < 0) {
    raise(ValueError("Invalid socket handle."));
  }
  if (static_cast<std::size_t>(fd) >= m_registrations.size()) {
    m_registrations.resize(static_cast<std::size_t>(fd) + 1);
  }
  Registration& registration = m_registrations[static_cast<std::size_t>(fd)];
  if (registration.registered) {
    raise(AssertionDefect("socket registered twice"));
  }
  std::uint32_t generation = registration.generation + 1;
  registration = Registration{handler, nullptr, generation, true, false};
  ++m_handleCount;
}

RingTarget Dispatcher::registerSocket(int fd, ReadinessHandler* readiness,
                                      CompletionHandler* completions) {
  registerSocket(fd, readiness);
  Registration& registration = m_registrations[static_cast<std::size_t>(fd)];
  if (m_ring) {
    registration.completions = completions;
  }
  return RingTarget{fd, registration.generation};
}

void Dispatcher::closeSocket(OwnedFd fd, std::span<const std::uint32_t> ringOperations) noexcept {
  if (!isRegistered(fd.get())) {
    return;
  }
  Registration& registration = m_registrations[static_cast<std::size_t>(fd.get())];
  const bool polled = registration.watched;
  registration = Registration{nullptr, nullptr, registration.generation, false, false};
  --m_handleCount;
  if (m_ring) {
    // A watched socket's multishot poll is no operation of the socket's own, and it too holds
    // the file open past close(2).
    if (polled) {
      m_ring->cancelNow(fd.get());
    }
    m_ring->cancelAndClose(std::move(fd), ringOperations);
  }
  descriptorFreed();
}

void Dispatcher::watchSocket(int fd) {
  verifyPresence(fd);
  Registration& registration = m_registrations[static_cast<std::size_t>(fd)];
  if (registration.watched) {
    return;
  }
  if (m_ring) {
    m_ring->poll(RingTarget{fd, registration.generation}, polledEvents, Ring::Shots::Multishot);
  } else {
    epollAdd(m_epoll.get(), fd, watchedEvents, eventKey(fd, registration.generation));
  }
  registration.watched = true;
}

void Dispatcher::unregisterSocket(int fd) noexcept {
  if (!isRegistered(fd)) {
    return;
  }
  Registration& registration = m_registrations[static_cast<std::size_t>(fd)];
  // The generation stays: an event of this registration still in the batch no longer matches
  // the next socket that gets this number, and `deliver` drops it. The ring's operations hold
  // the file open past a close(2), so they are cancelled while the number still names it.
  if (m_ring) {
    m_ring->cancelNow(fd);
  }
  registration.handler = nullptr;
  registration.completions = nullptr;
  registration.registered = false;
  registration.watched = false;
  --m_handleCount;
  descriptorFreed();  // the caller closes it at once
}

void Dispatcher::verifyPresence(int fd) const {
  if (!isRegistered(fd)) {
    raise(ValueError(
        "Operation performed on a socket which has not been registered with the dispatcher "
        "yet."));
  }
}

bool Dispatcher::isRegistered(int fd) const {
  return fd >= 0 && static_cast<std::size_t>(fd) < m_registrations.size() &&
         m_registrations[static_cast<std::size_t>(fd)].registered;
}

bool Dispatcher::isWatched(int fd) const {
  return isRegistered(fd) && m_registrations[static_cast<std::size_t>(fd)].watched;
}

void Dispatcher::addTimer(std::int64_t deadline, Callback onDue) {
  m_timers.push_back(Timer{deadline, m_timerSequence++, std::move(onDue)});
  std::push_heap(m_timers.begin(), m_timers.end(), laterTimer);
}

void Dispatcher::wakeWhenDescriptorFreed(int fd) {
  verifyPresence(fd);
  m_descriptorWaiter = RingTarget{fd, m_registrations[static_cast<std::size_t>(fd)].generation};
  // Descriptors also come free without a socket's close (a file's), which nobody announces.
  if (!m_descriptorTimerArmed) {
    m_descriptorTimerArmed = true;
    addTimer(getMonoTime() + std::int64_t{descriptorWaitMilliseconds} * 1'000'000, [this] {
      m_descriptorTimerArmed = false;
      wakeDescriptorWaiter();
    });
  }
}

void Dispatcher::descriptorFreed() {
  if (m_descriptorWaiter) {
    // Not from inside the close: the waiter accepts, which registers a socket.
    callSoon([this] { wakeDescriptorWaiter(); });
  }
}

void Dispatcher::wakeDescriptorWaiter() {
  std::optional<RingTarget> waiter = std::exchange(m_descriptorWaiter, std::nullopt);
  if (!waiter) {
    return;
  }
  Registration* registration = liveRegistration(*waiter);
  if (registration != nullptr && registration->handler != nullptr) {
    registration->handler->onReady(EPOLLIN);
  }
}

bool Dispatcher::fireDueTimers() {
  bool fired = false;
  std::int64_t now = getMonoTime();
  while (!m_timers.empty() && m_timers.front().deadline <= now) {
    std::pop_heap(m_timers.begin(), m_timers.end(), laterTimer);
    Callback onDue = std::move(m_timers.back().onDue);
    m_timers.pop_back();
    onDue();
    fired = true;
  }
  return fired;
}

std::optional<std::int64_t> Dispatcher::nanosUntilEarliestTimer() const {
  if (m_timers.empty()) {
    return std::nullopt;
  }
  return m_timers.front().deadline - getMonoTime();
}

void Dispatcher::fetchReadyEvents(int waitMilliseconds) {
  m_readyHead = 0;
  m_readyCount = 0;
  m_readyCount = epollWait(m_epoll.get(), m_ready, waitMilliseconds);
}

bool Dispatcher::deliverReadiness(int waitMilliseconds) {
  if (m_readyHead == m_readyCount) {
    fetchReadyEvents(waitMilliseconds);
    startBatch();
  }
  bool delivered = m_readyHead < m_readyCount && deliver(m_ready[m_readyHead++]);
  if (m_readyHead == m_readyCount) {
    endBatch();
  }
  return delivered;
}

void Dispatcher::startBatch() {
  if (m_behindNextBatch.empty()) {
    return;  // the usual turn: nobody waits behind a batch
  }
  for (Callback& cb : m_behindNextBatch) {
    m_behindThisBatch.push_back(std::move(cb));
  }
  m_behindNextBatch.clear();
}

void Dispatcher::endBatch() {
  if (m_behindThisBatch.empty()) {
    return;
  }
  for (Callback& cb : m_behindThisBatch) {
    m_callbacks.emplace_back(std::move(cb));
  }
  m_behindThisBatch.clear();
}

bool Dispatcher::deliver(const epoll_event& event) {
  auto fd = static_cast<std::size_t>(event.data.u64 & 0xFFFFFFFFu);
  auto generation = static_cast<std::uint32_t>(event.data.u64 >> 32);
  if (fd >= m_registrations.size()) {
    return false;
  }
  const Registration& registration = m_registrations[fd];
  if (!registration.registered || registration.generation != generation) {
    return false;  // the socket it was meant for is closed
  }
  if (registration.handler != nullptr) {
    registration.handler->onReady(event.events);
  }
  return true;
}

bool Dispatcher::deliverCompletion(int waitMilliseconds) {
  // A batch, on the ring, is what the completion queue holds when it is found empty and the
  // kernel is asked for more. Nobody waiting behind one, the queue need not be looked at.
  bool fetching = !m_behindNextBatch.empty() && !m_ring->hasCompletion();
  std::optional<RingEvent> event = m_ring->next(waitMilliseconds);
  if (fetching) {
    startBatch();
  }
  if (!m_behindThisBatch.empty() && !m_ring->hasCompletion()) {
    endBatch();
  }
  if (!event) {
    return false;
  }
  if (event->waiter != nullptr) {
    // No socket's: the operation named who hears of it.
    event->waiter->onComplete(*event);
  } else if (Registration* registration = liveRegistration(event->target)) {
    if (registration->completions != nullptr) {
      registration->completions->onComplete(*event);
    } else if (event->op == RingOp::RingPoll) {
      ReadinessHandler* handler = registration->handler;
      if (!event->more && event->result >= 0) {
        // The kernel ended the multishot poll (an overflowing queue does): poll again.
        registration->watched = false;
        watchSocket(event->target.fd);
      }
      if (handler != nullptr && event->result > 0) {
        handler->onReady(static_cast<std::uint32_t>(event->result));
      }
    }
  }
  // Taken, even when its socket is gone: a cancelled operation's completion is work the turn
  // did, and more may follow it.
  return true;
}

Dispatcher::Registration* Dispatcher::liveRegistration(RingTarget target) {
  if (!isRegistered(target.fd)) {
    return nullptr;
  }
  Registration& registration = m_registrations[static_cast<std::size_t>(target.fd)];
  // Another generation: the completion is of a closed socket whose number was given again.
  return registration.generation == target.generation ? &registration : nullptr;
}

bool Dispatcher::processPendingCallbacks() {
  if (!hasQueuedCallbacks()) {
    return false;
  }
  // Those put off by the last drain run in this one; those put off now wait for the next.
  for (Callback& cb : m_nextTurnCallbacks) {
    m_callbacks.emplace_back(std::move(cb));
  }
  m_nextTurnCallbacks.clear();
  // Index, not iterator: a continuation may queue more, which can move the vector.
  while (m_callbacksHead < m_callbacks.size()) {
    Continuation& next = m_callbacks[m_callbacksHead];
    ++m_callbacksHead;
    if (std::coroutine_handle<> task = next.task) {
      task.resume();
    } else {
      Callback routine = std::move(next.routine);
      routine();
    }
  }
  m_callbacks.clear();
  m_callbacksHead = 0;
  return true;
}

Dispatcher& getGlobalDispatcher() {
  // The loop is the one piece of global state the design has: one per thread.
  static thread_local Dispatcher dispatcher;
  return dispatcher;
}

void callSoon(Callback&& cb) {
  getGlobalDispatcher().callSoon(std::move(cb));
}

void resumeSoon(std::coroutine_handle<> task) {
  getGlobalDispatcher().resumeSoon(task);
}

void runForever() {
  getGlobalDispatcher().runForever();
}

}  // namespace dorvale
