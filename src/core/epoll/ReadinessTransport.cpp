#include "core/epoll/ReadinessTransport.h"

#include <sys/epoll.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "core/Errors.h"

namespace dorvale {

ReadinessTransport::ReadinessTransport(OwnedFd&& fd, TransportOwner& owner, Dispatcher& loop)
    : SocketTransport(std::move(fd), owner) {
  // The epoll set hears of the socket only once an operation has to wait: a connection whose
  // request is there when it is accepted, and whose answer goes at once, never needs it.
  loop.registerSocket(this->fd(), this);
}

void ReadinessTransport::onReady(std::uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    // The end of the stream (or an error) stays readable, but no later event will say so.
    m_peerFinished = true;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    m_mayHaveData = true;
    m_owner.onInput();
  }
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    advancePendingSends();
  }
  assertInvariant();
}

void ReadinessTransport::assertInvariant() const {
  if (!m_fd.valid()) {
    return;
  }
  assert(m_input.next <= m_input.end && m_input.end <= ReceiveBuffer::size);
  assert(m_input.end == 0 || m_input.bytes != nullptr);
  assert(!m_peerFinished || m_mayHaveData);
}

std::exception_ptr ReadinessTransport::startWatching() {
  try {
    getGlobalDispatcher().watchSocket(fd());
    return nullptr;
  } catch (const Error&) {
    return std::current_exception();
  }
}

FillOutcome ReadinessTransport::waitForData() {
  if (std::exception_ptr error = startWatching()) {
    return {Fill::Failed, error};
  }
  assert(!m_mayHaveData && m_input.bytes == nullptr && getGlobalDispatcher().isWatched(fd()));
  return {Fill::WouldBlock, nullptr};
}

FillOutcome ReadinessTransport::fill() {
  if (!m_mayHaveData) {
    releaseBuffer();
    return waitForData();
  }
  FillOutcome outcome = receiveNow();
  if (outcome.kind == Fill::WouldBlock) {
    m_mayHaveData = false;
    return waitForData();
  }
  // A short read emptied the kernel's queue, and bytes that come later bring an event of
  // their own (edge-triggered). Not so for the end of the stream once it has been reported.
  m_mayHaveData =
      outcome.kind != Fill::Filled || m_input.end == ReceiveBuffer::size || m_peerFinished;
  return outcome;
}

AcceptOutcome ReadinessTransport::accept(PeerAddress address) {
  for (;;) {
    if (waitsForDescriptor()) {
      return {AcceptOutcome::Kind::Waiting, {}, nullptr};
    }
    AcceptedConnection accepted = acceptConnection(fd(), address);
    if (accepted.error == 0) {
      return {AcceptOutcome::Kind::Accepted, std::move(accepted), nullptr};
    }
    if (accepted.error == EAGAIN || accepted.error == EWOULDBLOCK) {
      if (std::exception_ptr error = startWatching()) {
        return {AcceptOutcome::Kind::Failed, {}, error};
      }
      return {AcceptOutcome::Kind::Waiting, {}, nullptr};
    }
    // A connection reset before it was taken is never seen: take the next one instead.
    if (isDisconnectionError(accepted.error) || isPendingNetworkError(accepted.error)) {
      continue;
    }
    return {AcceptOutcome::Kind::Failed, {}, std::make_exception_ptr(newOSError(accepted.error))};
  }
}

Future<void> ReadinessTransport::send(PendingSend&& send) {
  // Bytes of a later send must not overtake those of an earlier one still waiting.
  Future<void> done;
  if (m_sends.empty() && sendNow(send, done)) {
    return done;
  }
  return queueSend(std::move(send));
}

Future<void> ReadinessTransport::send(std::string_view head, std::string_view body) {
  Future<void> done;
  std::string rest;
  if (!m_sends.empty()) {
    appendJoined(rest, head, body);
  } else if (sendNow(head, body, done, rest)) {
    return done;
  }
  // The rest waits for room in the kernel's buffer: now it is copied, once.
  return queueSend(PendingSend{std::move(rest), 0, OwnedFd(), 0, 0, {}});
}

Future<void> ReadinessTransport::queueSend(PendingSend&& send) {
  getGlobalDispatcher().watchSocket(fd());
  return enqueueSend(std::move(send));
}

void ReadinessTransport::advancePendingSends() {
  // A file answer that has given its turn away goes on at that turn, not at every EPOLLOUT.
  while (!m_sends.empty() && !turnAwaited()) {
    // Once the peer is gone, what waits is lost like the send that found it gone.
    int error = m_peerGone ? 0 : trySend(m_sends.front());
    if (error == EAGAIN || error == EINPROGRESS) {
      return;
    }
    settleFrontSend(error);
  }
}

void ReadinessTransport::onTurn() {
  advancePendingSends();
}

void ReadinessTransport::close() {
  getGlobalDispatcher().closeSocket(std::move(m_fd));
}

}  // namespace dorvale
