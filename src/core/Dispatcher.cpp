#include "core/Dispatcher.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/Errors.h"

namespace dorvale {
namespace {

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

Dispatcher::Dispatcher() : m_backend(createLoopBackend(*this)) {
  m_registrations.reserve(64);
  m_callbacks.reserve(64);
}

void Dispatcher::callSoon(Callback&& cb) {
  m_callbacks.emplace_back(std::move(cb));
}

void Dispatcher::resumeSoonGrowing(std::coroutine_handle<> task) {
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
  SocketTarget target{fd, m_registrations[static_cast<std::size_t>(fd)].generation};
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
      !m_backend->fileCallsUnderWay()) {
    raise(ValueError("No handles or timers registered in dispatcher."));
  }
  bool didSomething = false;

  // 2. Timers whose deadline has passed, earliest first.
  didSomething |= processTimers();

  // 3. The wait limit: none when continuations are queued, else up to the earliest timer.
  int limit = waitLimit(timeout, hasQueuedCallbacks(), nanosUntilEarliestTimer());

  // 4. One event of the kernel. It is asked only when none is left from the last wait, so a
  //    burst costs one system call for many turns; each turn still hands over a single one.
  didSomething |= m_backend->deliverOne(limit);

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
      if (m_turnObserver) {
        m_turnObserver(worked, !hasQueuedCallbacks());
      }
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

SocketTarget Dispatcher::registerSocket(int fd, ReadinessHandler* handler) {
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
  registration = Registration{handler, generation, true, false};
  ++m_handleCount;
  return SocketTarget{fd, generation};
}

void Dispatcher::closeSocket(OwnedFd fd, std::span<const std::uint32_t> underWay) noexcept {
  if (!isRegistered(fd.get())) {
    return;
  }
  Registration& registration = m_registrations[static_cast<std::size_t>(fd.get())];
  const bool watched = registration.watched;
  registration = Registration{nullptr, registration.generation, false, false};
  --m_handleCount;
  m_backend->closeSocket(std::move(fd), watched, underWay);
  descriptorFreed();
}

void Dispatcher::watchSocket(int fd) {
  verifyPresence(fd);
  Registration& registration = m_registrations[static_cast<std::size_t>(fd)];
  if (registration.watched) {
    return;
  }
  m_backend->watch(SocketTarget{fd, registration.generation});
  registration.watched = true;
}

void Dispatcher::unregisterSocket(int fd) noexcept {
  if (!isRegistered(fd)) {
    return;
  }
  Registration& registration = m_registrations[static_cast<std::size_t>(fd)];
  // The generation stays: an event of this registration still in the batch no longer matches
  // the next socket that gets this number, and the backend drops it. What the backend does
  // for the socket ends while the number still names it.
  m_backend->forgetSocket(fd, registration.watched);
  registration.handler = nullptr;
  registration.registered = false;
  registration.watched = false;
  --m_handleCount;
  descriptorFreed();  // the caller closes it at once
}

void Dispatcher::raiseNotRegistered() {
  raise(ValueError(
      "Operation performed on a socket which has not been registered with the dispatcher yet."));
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
  m_descriptorWaiter = SocketTarget{fd, m_registrations[static_cast<std::size_t>(fd)].generation};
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
  std::optional<SocketTarget> waiter = std::exchange(m_descriptorWaiter, std::nullopt);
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

void Dispatcher::moveBehindThisBatch() {
  for (Callback& cb : m_behindNextBatch) {
    m_behindThisBatch.push_back(std::move(cb));
  }
  m_behindNextBatch.clear();
}

void Dispatcher::queueBehindThisBatch() {
  for (Callback& cb : m_behindThisBatch) {
    m_callbacks.emplace_back(std::move(cb));
  }
  m_behindThisBatch.clear();
}

Dispatcher::Registration* Dispatcher::liveRegistration(SocketTarget target) {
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
  if (!m_nextTurnCallbacks.empty()) {
    for (Callback& cb : m_nextTurnCallbacks) {
      m_callbacks.emplace_back(std::move(cb));
    }
    m_nextTurnCallbacks.clear();
  }
  // Index, not iterator: a continuation may queue more, which can move the vector.
  while (m_callbacksHead < m_callbacks.size()) {
    std::size_t index = m_callbacksHead++;
    if (std::coroutine_handle<> task = m_callbacks[index].task) {
      task.resume();
    } else {
      runRoutine(index);
    }
  }
  m_callbacks.clear();
  m_callbacksHead = 0;
  return true;
}

void Dispatcher::runRoutine(std::size_t index) {
  Callback routine = std::move(m_callbacks[index].routine);
  routine();
}

Dispatcher& detail::makeThreadLoop() {
  // The loop is the one piece of global state the design has: one per thread.
  static thread_local Dispatcher dispatcher;
  threadLoop = &dispatcher;
  return dispatcher;
}

void callSoon(Callback&& cb) {
  getGlobalDispatcher().callSoon(std::move(cb));
}

void runForever() {
  getGlobalDispatcher().runForever();
}

}  // namespace dorvale
