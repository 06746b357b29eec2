#pragma once

// The transport of a socket when the loop waits with epoll: every operation is tried at once on
// the non-blocking socket, and only when the kernel says EAGAIN does it wait, to be tried again
// when the loop reports the socket ready. An operation that finishes at once returns a finished
// Future, so a wait on it does not suspend.

#include <cstdint>

#include "core/Dispatcher.h"
#include "core/LoopBackend.h"
#include "core/SocketTransport.h"

namespace dorvale {

class ReadinessTransport final : public SocketTransport, private ReadinessHandler {
 public:
  // Registers `fd` with this thread's loop `loop` (OSError).
  ReadinessTransport(OwnedFd&& fd, TransportOwner& owner, Dispatcher& loop);

  FillOutcome fill() override;
  AcceptOutcome accept(PeerAddress address) override;
  Future<void> send(PendingSend&& send) override;
  Future<void> send(std::string_view head, std::string_view body) override;
  void close() override;

 private:
  void onReady(std::uint32_t events) override;
  void onTurn() override;
  // Makes the loop report this socket's readiness before an operation waits; the OSError of
  // a refusal, or nothing.
  std::exception_ptr startWatching();
  FillOutcome waitForData();
  Future<void> queueSend(PendingSend&& send);
  void advancePendingSends();
  void assertInvariant() const;

  // The readiness state, one invariant (assertInvariant, checked in debug builds after every
  // event and every fill that waits):
  //   - m_mayHaveData false means the last receive came back short or with EAGAIN: bytes that
  //     come later bring an edge-triggered event, so a fill waits for that event instead of
  //     asking the kernel in vain. Watching is added on demand, by the first fill or send that
  //     must wait; epoll then reports the readiness of that moment, so nothing is missed.
  //   - m_peerFinished (the end of the stream or an error was reported) keeps m_mayHaveData
  //     true for good: no later edge would announce what stays readable.
  //   - A fill that waits leaves the socket watched, m_mayHaveData false, and the receive
  //     buffer given back: an idle connection holds none.
  bool m_mayHaveData = true;
  bool m_peerFinished = false;
};

}  // namespace dorvale
