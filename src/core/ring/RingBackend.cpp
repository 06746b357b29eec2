#include "core/ring/RingBackend.h"

#include <sys/epoll.h>

#include <utility>

#include "core/Dispatcher.h"
#include "core/FileOps.h"
#include "core/ring/RingTransport.h"

namespace dorvale {
namespace {

// A multishot poll reports each change of a socket's readiness, as an edge-triggered epoll
// registration does.
constexpr std::uint32_t polledEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP;

}  // namespace

std::unique_ptr<RingBackend> RingBackend::tryCreate(Dispatcher& loop) {
  std::unique_ptr<Ring> ring = Ring::tryCreate();
  if (!ring) {
    return nullptr;
  }
  return std::make_unique<RingBackend>(loop, std::move(ring));
}

RingBackend::RingBackend(Dispatcher& loop, std::unique_ptr<Ring> ring)
    : m_loop(loop), m_ring(std::move(ring)) {}

void RingBackend::listen(SocketTarget target, CompletionHandler* handler) {
  auto fd = static_cast<std::size_t>(target.fd);
  if (fd >= m_listeners.size()) {
    m_listeners.resize(fd + 1);
  }
  m_listeners[fd] = Listener{handler, target.generation};
}

SocketTransport& RingBackend::makeTransport(TransportSlot& slot, OwnedFd&& fd,
                                            TransportOwner& owner) {
  return slot.emplace<RingTransport>(std::move(fd), owner, *this);
}

void RingBackend::deliver(RingEvent& event) {
  if (event.waiter != nullptr) {
    // No socket's: the operation named who hears of it.
    event.waiter->finish(event.result);
    return;
  }
  auto fd = static_cast<std::size_t>(event.target.fd);
  if (fd < m_listeners.size()) {
    const Listener& listener = m_listeners[fd];
    if (listener.handler != nullptr && listener.generation == event.target.generation) {
      listener.handler->onComplete(event);
      return;
    }
  }
  // Of a closed socket, whose number may be another's now, the event is dropped.
  if (event.op == RingOp::RingPoll && m_loop.isLive(event.target)) {
    deliverReadiness(event);
  }
}

bool RingBackend::deliverOne(int waitMilliseconds) {
  // A batch, on the ring, is what the completion queue holds when it is found empty and the
  // kernel is asked for more. Nobody waiting behind one, the queue need not be looked at.
  bool fetching = m_loop.waitsBehindNextBatch() && !m_ring->hasCompletion();
  RingEvent* event = m_ring->next(waitMilliseconds);
  if (fetching) {
    m_loop.startBatch();
  }
  if (m_loop.waitsBehindThisBatch() && !m_ring->hasCompletion()) {
    m_loop.endBatch();
  }
  if (event == nullptr) {
    return false;
  }
  deliver(*event);
  // Taken, even when its socket is gone: a cancelled operation's completion is work the turn
  // did, and more may follow it.
  return true;
}

void RingBackend::deliverReadiness(const RingEvent& event) {
  ReadinessHandler* handler = m_loop.readinessHandler(event.target.fd);
  if (!event.more && event.result >= 0) {
    // The kernel ended the multishot poll (an overflowing queue does): poll again.
    watch(event.target);
  }
  if (handler != nullptr && event.result > 0) {
    handler->onReady(static_cast<std::uint32_t>(event.result));
  }
}

void RingBackend::watch(SocketTarget target) {
  m_ring->poll(target, polledEvents, Ring::Shots::Multishot);
}

void RingBackend::forgetSocket(int fd, bool /*watched*/) noexcept {
  if (static_cast<std::size_t>(fd) < m_listeners.size()) {
    m_listeners[static_cast<std::size_t>(fd)] = Listener{};
  }
  // The ring's operations hold the file open past a close(2): they end while the number
  // still names it.
  m_ring->cancelNow(fd);
}

void RingBackend::closeSocket(OwnedFd fd, bool watched,
                              std::span<const std::uint32_t> underWay) noexcept {
  if (static_cast<std::size_t>(fd.get()) < m_listeners.size()) {
    m_listeners[static_cast<std::size_t>(fd.get())] = Listener{};
  }
  // A watched socket's multishot poll is no operation of the socket's own, and it too holds
  // the file open past close(2).
  if (watched) {
    m_ring->cancelNow(fd.get());
  }
  m_ring->cancelAndClose(std::move(fd), underWay);
}

}  // namespace dorvale
