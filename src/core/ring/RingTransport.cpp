#include "core/ring/RingTransport.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "core/Dispatcher.h"
#include "core/Errors.h"
#include "core/ring/RingBackend.h"

namespace dorvale {
namespace {

// The most connections a listening socket holds unaccepted: the backlog it listens with
// (SOMAXCONN), which the kernel caps at net.core.somaxconn.
constexpr std::size_t fullBacklog = SOMAXCONN;

}  // namespace

RingTransport::RingTransport(OwnedFd&& fd, TransportOwner& owner, RingBackend& backend)
    : SocketTransport(std::move(fd), owner), m_backend(backend) {
  m_target = backend.loop().registerSocket(this->fd(), this);
  backend.listen(m_target, this);
}

FillOutcome RingTransport::fill() {
  // A fill is asked for only once every received byte is taken, so the buffer may go: the
  // receive under way has one of the ring's until its bytes are copied out.
  releaseBuffer();
  if (m_receiveEnd) {
    int result = *std::exchange(m_receiveEnd, std::nullopt);
    if (result == 0 || isDisconnectionError(-result)) {
      return {Fill::PeerGone, nullptr};
    }
    return {Fill::Failed, std::make_exception_ptr(newOSError(-result))};
  }
  if (!m_receivedBefore) {
    // A new connection's request is most often there when it is accepted: one recv(2) takes
    // it now rather than a round of the ring later. Nothing there: the ring waits for it.
    m_receivedBefore = true;
    FillOutcome outcome = receiveNow();
    if (outcome.kind != Fill::WouldBlock) {
      return outcome;
    }
  }
  if (!m_receiving) {
    try {
      m_receiveOperation = m_backend.ring().receive(m_target);
    } catch (const OSError&) {
      // The kernel took no submission: the waiting read fails with that, as with any error of
      // its socket. A receive is armed again from completions, where the error would end the
      // loop.
      return {Fill::Failed, std::current_exception()};
    }
    m_receiving = true;
  }
  return {Fill::WouldBlock, nullptr};
}

void RingTransport::releaseBuffer() {
  if (m_ringBuffer >= 0) {
    m_backend.ring().giveBackBuffer(std::exchange(m_ringBuffer, -1));
  }
  SocketTransport::releaseBuffer();
}

void RingTransport::close() {
  // This cancels whatever the kernel still does for the socket: a completion that comes
  // anyway names this registration, which is gone, and is dropped.
  std::array<std::uint32_t, 3> underWay = {};
  std::size_t count = 0;
  for (auto [busy, operation] :
       {std::pair{m_receiving, m_receiveOperation}, std::pair{m_sendInFlight, m_sendOperation},
        std::pair{m_acceptArmed, m_acceptOperation}}) {
    if (busy) {
      underWay[count++] = operation;
    }
  }
  getGlobalDispatcher().closeSocket(std::move(m_fd), std::span(underWay.data(), count));
  m_receiving = false;
  m_sendInFlight = false;
  m_acceptArmed = false;
  m_accepted.clear();
  if (m_ringBuffer >= 0) {
    // What was received stays readable after the close; the ring's buffer goes back now.
    const char* received = m_input.bytes;
    allocateBuffer();
    std::memcpy(m_input.bytes, received, m_input.end);
    m_backend.ring().giveBackBuffer(std::exchange(m_ringBuffer, -1));
  }
}

void RingTransport::onReady(std::uint32_t /*events*/) {
  m_owner.onInput();
}

void RingTransport::onComplete(RingEvent& event) {
  switch (event.op) {
    case RingOp::RingReceive:
      onReceived(event);
      break;
    case RingOp::RingAccept:
      onAccepted(event);
      break;
    case RingOp::RingSend:
      onSent(event);
      break;
    case RingOp::RingPoll:
      // A file range found the socket's buffer full; there is room again.
      m_sendInFlight = false;
      advanceSends();
      break;
    case RingOp::RingFileOpen:  // these go to their waiters, never to a socket
    case RingOp::RingFileRead:
    case RingOp::RingFileReadOn:
    case RingOp::RingFileClose:
    case RingOp::RingFileChain:
    case RingOp::RingHousekeeping:
      break;
  }
}

void RingTransport::onReceived(const RingEvent& event) {
  m_receiving = false;
  if (event.result > 0) {
    // The bytes stay in the ring's buffer until they are read (releaseBuffer gives it back).
    // Those of a receive that found every buffer taken are in memory of the event's own.
    int id = m_backend.ring().keepBuffer();
    if (id >= 0) {
      m_ringBuffer = id;
      m_input.bytes = const_cast<char*>(event.received.data());
    } else {
      allocateBuffer();
      std::memcpy(m_input.bytes, event.received.data(), event.received.size());
    }
    m_input.next = 0;
    m_input.end = event.received.size();
  } else {
    m_receiveEnd = event.result;
  }
  m_owner.onInput();
}

AcceptOutcome RingTransport::accept(PeerAddress address) {
  // A multishot accept takes whatever waits in the backlog the moment it runs: once that could
  // leave too few descriptors, it stops, and accepts go one by one. Those it took already and
  // nobody has asked for hold descriptors too.
  if (m_acceptArmed && m_acceptMany && !m_acceptCancelled &&
      m_backend.loop().descriptorReserve().spare(m_accepted.size()) <= fullBacklog) {
    m_backend.ring().cancelNow(fd());
    m_acceptCancelled = true;
  }
  if (!m_accepted.empty() || m_acceptError != 0) {
    return takeAccepted(address);
  }
  return armAccept();
}

AcceptOutcome RingTransport::armAccept() {
  if (m_acceptArmed || waitsForDescriptor()) {
    return {AcceptOutcome::Kind::Waiting, {}, nullptr};
  }
  m_acceptMany = m_backend.loop().descriptorReserve().spare() > fullBacklog;
  m_acceptCancelled = false;
  try {
    m_acceptOperation = m_backend.ring().accept(
        m_target, m_acceptMany ? Ring::Shots::Multishot : Ring::Shots::OneShot);
  } catch (const OSError&) {
    // The kernel took no submission (EBUSY: completions wait to be reaped; EAGAIN: it is short
    // of memory). The loop's next wait hands it the queue and reaps; the accept is armed again
    // behind it, and the waiting accept never hears of the refusal. Raised from here, the error
    // would leave the accept pending with nothing armed for it, or, where a completion arms the
    // next accept, end the loop.
    m_backend.loop().callBehindReadinessOf(fd(), [this] { m_owner.onInput(); });
    return {AcceptOutcome::Kind::Waiting, {}, nullptr};
  }
  m_acceptArmed = true;
  return {AcceptOutcome::Kind::Waiting, {}, nullptr};
}

AcceptOutcome RingTransport::takeAccepted(PeerAddress address) {
  while (!m_accepted.empty()) {
    OwnedFd fd = std::move(m_accepted.front());
    m_accepted.erase(m_accepted.begin());
    if (address == PeerAddress::Unwanted) {
      // A connection the peer has reset meanwhile is found so by its first receive.
      return AcceptOutcome{AcceptOutcome::Kind::Accepted, {std::move(fd), 0, {}}, nullptr};
    }
    PeerName peer = peerAddressOf(fd.get());
    if (peer.error == 0) {
      return AcceptOutcome{
          AcceptOutcome::Kind::Accepted, {std::move(fd), 0, std::move(peer.address)}, nullptr};
    }
    if (!isDisconnectionError(peer.error)) {
      return AcceptOutcome{
          AcceptOutcome::Kind::Failed, {}, std::make_exception_ptr(newOSError(peer.error))};
    }
    // Reset before it was taken: never seen, as with accept4.
  }
  if (m_acceptError != 0) {
    return AcceptOutcome{AcceptOutcome::Kind::Failed,
                         {},
                         std::make_exception_ptr(newOSError(std::exchange(m_acceptError, 0)))};
  }
  return armAccept();
}

void RingTransport::onAccepted(const RingEvent& event) {
  if (!event.more) {
    m_acceptArmed = false;  // any failure ends a multishot accept; the next wait arms another
  }
  if (event.result >= 0) {
    m_accepted.emplace_back(event.result);
  } else if (event.result == -ECANCELED && m_acceptCancelled) {
    // Stopped for want of descriptors: the next accept goes one by one.
  } else {
    int error = -event.result;
    if (!isDisconnectionError(error) && !isPendingNetworkError(error)) {
      m_acceptError = error;  // for the waiting accept, or the next one
    }
  }
  m_owner.onInput();
}

Future<void> RingTransport::send(PendingSend&& send) {
  Future<void> done;
  // A file range goes with sendfile(2) in this turn whatever the ring does; its head goes with
  // it rather than through the ring a turn ahead, which would cost the answer a turn.
  bool atOnce = send.fileRemaining > 0 ? nothingUnderWay() : sendsAtOnce();
  if (atOnce && sendNow(send, done)) {
    return done;
  }
  return queueSend(std::move(send));
}

Future<void> RingTransport::send(std::string_view head, std::string_view body) {
  Future<void> done;
  std::string rest;
  if (sendsAtOnce()) {
    if (sendNow(head, body, done, rest)) {
      return done;
    }
  } else {
    // The ring's send runs with a later wait, so both are copied into one text first, which
    // makes it one send.
    rest = m_backend.ring().spareText();
    appendJoined(rest, head, body);
  }
  return queueSend(PendingSend{std::move(rest), 0, OwnedFd(), 0, 0, {}});
}

bool RingTransport::sendsAtOnce() const {
  // On a kept connection the ring's sends go many to one wait, and each answer costs no
  // system call of its own. The last answer goes at once: sent later, it would be read by a
  // peer that then closes first, and its port would wait out TIME_WAIT at every connect.
  return m_closing && nothingUnderWay();
}

bool RingTransport::nothingUnderWay() const {
  return !m_sendInFlight && m_sends.empty();
}

void RingTransport::onTurn() {
  advanceSends();
}

Future<void> RingTransport::queueSend(PendingSend&& send) {
  Future<void> done = enqueueSend(std::move(send));
  advanceSends();
  return done;
}

void RingTransport::advanceSends() {
  // One operation in the ring at a time, so bytes of a later send never overtake an earlier.
  while (!m_sendInFlight && !turnAwaited() && !m_sends.empty()) {
    if (m_peerGone) {
      finishFrontSend(0);  // lost like the send that found the peer gone
      continue;
    }
    PendingSend& front = m_sends.front();
    int error = 0;
    try {
      if (front.sent < front.data.size()) {
        Ring::More more = front.fileRemaining > 0 ? Ring::More::Yes : Ring::More::No;
        m_sendOperation = m_backend.ring().send(m_target, std::move(front.data), front.sent, more);
        m_sendInFlight = true;
        return;
      }
      // A file range goes with sendfile(2) straight from the page cache while the socket takes
      // it, and waits for room with a poll of the ring when it does not.
      error = trySend(front);
      if (error == EINPROGRESS) {
        return;
      }
      if (error == EAGAIN) {
        m_sendOperation = m_backend.ring().poll(m_target, EPOLLOUT, Ring::Shots::OneShot);
        m_sendInFlight = true;
        return;
      }
    } catch (const OSError&) {
      // The kernel took no submission: the send fails with that, as with any error of its
      // socket. Sends go on from completions, where the error would end the loop.
      failFrontSend(std::current_exception());
      continue;
    }
    finishFrontSend(error);
  }
}

void RingTransport::onSent(RingEvent& event) {
  m_sendInFlight = false;
  if (m_sends.empty()) {
    return;
  }
  PendingSend& front = m_sends.front();
  front.data = std::move(*event.payload);
  if (event.result < 0) {
    finishFrontSend(-event.result);
  } else {
    front.sent += static_cast<std::size_t>(event.result);
    if (front.sent >= front.data.size() && front.fileRemaining == 0) {
      finishFrontSend(0);
    }
  }
  advanceSends();
}

void RingTransport::finishFrontSend(int error) {
  m_backend.ring().giveBackText(std::move(m_sends.front().data));
  settleFrontSend(error);
}

void RingTransport::failFrontSend(std::exception_ptr error) {
  PendingSend failed = std::move(m_sends.front());
  m_sends.erase(m_sends.begin());
  m_backend.ring().giveBackText(std::move(failed.data));
  fail(failed.done, std::move(error));
}

}  // namespace dorvale
