#pragma once

// The transport of a socket when the loop runs on the io_uring ring: receives, sends and
// accepts are operations of the ring, queued now, performed by the kernel with the loop's next
// wait, and finished when their completions come back, so a send finishes in a later turn.
// Receives take a buffer of the ring's only when bytes arrive. A connection's first fill alone
// is tried at once, since its request is most often there already; a file range goes with
// sendfile(2) while the socket takes it, a turn at a time (SocketTransport::awaitTurn). The sends
// of a connection that ends after them go within the call where the socket takes them
// (markClosing). Closing cancels what is under way and closes in one system call. An accept is a
// multishot operation only while there is room for a full backlog, which it may take at once.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/SocketTransport.h"
#include "core/ring/Ring.h"

namespace dorvale {

class RingBackend;

class RingTransport final : public SocketTransport,
                            private ReadinessHandler,
                            private CompletionHandler {
 public:
  // Registers `fd` with the loop of `backend` (OSError).
  RingTransport(OwnedFd&& fd, TransportOwner& owner, RingBackend& backend);

  FillOutcome fill() override;
  void releaseBuffer() override;
  AcceptOutcome accept(PeerAddress address) override;
  Future<void> send(PendingSend&& send) override;
  Future<void> send(std::string_view head, std::string_view body) override;
  void close() override;
  void markClosing() override { m_closing = true; }

 private:
  // A descriptor has come free (Dispatcher::wakeWhenDescriptorFreed).
  void onReady(std::uint32_t events) override;
  void onComplete(RingEvent& event) override;
  void onReceived(const RingEvent& event);
  void onAccepted(const RingEvent& event);
  // A connection the multishot accept took before anybody asked, or the error it ended with;
  // when neither is left, armAccept.
  AcceptOutcome takeAccepted(PeerAddress address);
  // Waiting: for the accept under way, for a descriptor, or for the one armed now.
  AcceptOutcome armAccept();
  // Whether a send goes with the socket's own calls, in this turn, rather than the ring's.
  bool sendsAtOnce() const;
  // No send waits or is in the ring: bytes sent now overtake none.
  bool nothingUnderWay() const;
  Future<void> queueSend(PendingSend&& send);
  void advanceSends();
  void onTurn() override;
  void onSent(RingEvent& event);
  void finishFrontSend(int error);
  void failFrontSend(std::exception_ptr error);

  // The ring's state: the registration its operations name, a receive, a send (or the poll a
  // file range waits on) and the accept under way, what came of a receive that brought no
  // bytes, and connections accepted before anybody asked. The numbers of the operations
  // under way are what a close cancels. The receive buffer is the ring's provided buffer
  // m_ringBuffer while it holds unread bytes of one, kept until they are read.
  RingBackend& m_backend;  // and its ring
  SocketTarget m_target;
  bool m_receiving = false;
  bool m_sendInFlight = false;
  bool m_acceptArmed = false;
  bool m_acceptMany = false;  // the accept under way is multishot
  bool m_acceptCancelled = false;
  bool m_receivedBefore = false;  // the first fill tries recv(2) before it waits
  bool m_closing = false;         // markClosing
  std::uint32_t m_receiveOperation = 0;
  std::uint32_t m_sendOperation = 0;  // a send, or the poll a file range waits on
  std::uint32_t m_acceptOperation = 0;
  std::optional<int> m_receiveEnd;
  int m_acceptError = 0;
  std::vector<OwnedFd> m_accepted;  // oldest first
  int m_ringBuffer = -1;
};

}  // namespace dorvale
