#include "core/ReadinessTransport.h"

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

FillOutcome ReadinessTransport::fill(SocketFlag flags) {
  if (!m_mayHaveData) {
    releaseBuffer();
    return waitForData();
  }
  FillOutcome outcome = receiveNow(flags);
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

AcceptOutcome ReadinessTransport::accept(SocketFlag flags) {
  for (;;) {
    if (waitsForDescriptor()) {
      return {AcceptOutcome::Kind::Waiting, {}, nullptr};
    }
    AcceptedConnection accepted = acceptConnection(fd());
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
    if (isDisconnectionError(flags, accepted.error) || isPendingNetworkError(accepted.error)) {
      continue;
    }
    return {AcceptOutcome::Kind::Failed, {}, std::make_exception_ptr(newOSError(accepted.error))};
  }
}

Future<void> ReadinessTransport::send(PendingSend&& send) {
  // Bytes of a later send must not overtake those of an earlier one still waiting.
  if (m_sends.empty()) {
    int error = trySend(send);
    if (isDisconnectionError(send.flags, error)) {
      notePeerGone();
    }
    if (error == 0 || isDisconnectionError(send.flags, error)) {
      return completedFuture();
    }
    if (error != EAGAIN) {
      send.done = newFuture<void>("send");
      settleSend(send, error);
      return send.done;
    }
  }
  return queueSend(std::move(send));
}

Future<void> ReadinessTransport::send(std::string_view head, std::string_view body,
                                      SocketFlag flags) {
  // One system call, and only what the kernel does not take at once is copied.
  std::size_t sent = 0;
  if (m_sends.empty()) {
    IoResult result = sendSomeOfTwo(fd(), head, body);
    if (!result.failed() && result.bytes == head.size() + body.size()) {
      return completedFuture();
    }
    if (result.failed() && !result.wouldBlock()) {
      PendingSend failedSend{{}, 0, OwnedFd(), 0, 0, flags, newFuture<void>("send")};
      settleSend(failedSend, result.error);
      return failedSend.done;
    }
    sent = result.bytes;
  }
  // The rest waits for room in the kernel's buffer: now it is copied, once.
  std::string rest;
  if (sent < head.size()) {
    rest.reserve(head.size() - sent + body.size());
    rest.append(head.substr(sent));
    rest.append(body);
  } else {
    rest.assign(body.substr(sent - head.size()));
  }
  return queueSend(PendingSend{std::move(rest), 0, OwnedFd(), 0, 0, flags, {}});
}

Future<void> ReadinessTransport::queueSend(PendingSend&& send) {
  getGlobalDispatcher().watchSocket(fd());
  return enqueueSend(std::move(send));
}

void ReadinessTransport::advancePendingSends() {
  while (!m_sends.empty()) {
    // Once the peer is gone, what waits is lost like the send that found it gone.
    int error = m_peerGone ? 0 : trySend(m_sends.front());
    if (error == EAGAIN) {
      return;
    }
    settleFrontSend(error);
  }
}

void ReadinessTransport::close() {
  getGlobalDispatcher().closeSocket(std::move(m_fd));
}

}  // namespace dorvale
