#pragma once

// The buffered TCP socket the HTTP server uses: received bytes read in place out of one receive
// buffer, discards, sends that go out in order, and a close that settles whatever waits. How
// bytes and connections come and go is the business of its transport (SocketTransport.h),
// the one of this thread's loop's backend (LoopBackend.h).
//
// Receives go through one buffer (ReceiveBuffer) of 4000 bytes, each fill one receive of at
// most that much; a read that has taken every byte and must wait for more gives it back.
// One read (receive, discard or accept) may wait at a time; sends may pile up and go out in
// order.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Future.h"
#include "core/RawSocket.h"
#include "core/SocketTransport.h"

namespace dorvale {

class AsyncSocket;
using AsyncSocketRef = std::shared_ptr<AsyncSocket>;

// A new connection: the peer's dotted-decimal IPv4 address, and its socket.
struct AcceptResult {
  std::string address;
  AsyncSocketRef client;
};

class AsyncSocket final : private TransportOwner {
 public:
  // Takes over a non-blocking socket and registers it with this thread's loop (OSError).
  explicit AsyncSocket(OwnedFd fd);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  int fd() const { return m_transport->fd(); }
  bool isClosed() const { return m_closed; }

  // Raise OSError on failure.
  void setSockOpt(int option, bool value, int level = SOL_SOCKET);
  void bindAddr(std::uint16_t port, std::string_view address = "");
  void listen(int backlog = SOMAXCONN);

  // The next connection, with its peer's address when `address` asks for it. A connection
  // the peer reset before it was taken is skipped, or, without the address on the ring,
  // handed on for its first receive to find gone. Fails with the OSError of any other refusal.
  Future<AcceptResult> acceptAddr(PeerAddress address = PeerAddress::Wanted);

  // Completes once received bytes wait unread in the buffer (at once when some do): true, or
  // false when the peer has gone or the socket is closed first (nothing is then unread).
  Future<bool> receive();

  // The received bytes not yet read, in place in the receive buffer: valid until the next
  // receive, discard or close.
  std::string_view received() const;

  // Marks the first `count` bytes of received() as read.
  void consume(std::size_t count);

  // Reads `size` bytes and drops them as they come, through the receive buffer alone: what a
  // peer declares costs nothing. Completes with the number dropped, fewer than `size` only
  // when the peer goes away first or the socket is closed meanwhile.
  Future<std::size_t> discard(std::size_t size);

  // Hands the whole of `data` to the kernel, after every earlier send of this socket; completes
  // when the last byte is handed over. A vanished peer completes it too (the data is lost),
  // and from then on the socket is done with (see peerGone).
  Future<void> send(std::string data);

  // `head` then `body` as if they were one text: on the readiness loop one system call, which
  // copies only what the kernel does not take at once; on the ring one copy and one send. The
  // caller may drop both texts as soon as this returns.
  Future<void> send(std::string_view head, std::string_view body);

  // `head`, then `count` bytes of `file` from `offset` with sendfile(2); `file` is closed when
  // the send ends. Fails with an OSError when the file ends before the range does.
  Future<void> sendFile(std::string head, OwnedFd file, off_t offset, std::size_t count);

  // Says that the connection ends after the sends that follow: on both loops each of them is
  // then handed to the kernel within the call when no earlier send waits, so that the close
  // follows in the same turn and the server closes before its peer.
  void markClosing() { m_transport->markClosing(); }

  // Closes the socket once (later calls do nothing) and settles every operation waiting on
  // it: a read as if the peer had gone, sends as if lost, an accept fails with an OSError.
  // Readiness events of the socket still queued in the loop are dropped with it.
  void close();

  // Ends the sending direction: the peer reads the end of the stream after every byte handed
  // over so far, while receiving goes on. Call it once no send is waiting (AssertionDefect
  // otherwise: shutdown(2) would cut the waiting bytes off). A peer already gone is no error.
  void shutdownSend();

  // Whether received bytes wait unread, in the buffer or still in the kernel (FIONREAD).
  // Never once the peer is gone.
  bool hasUnreadInput() const;

  // The peer's dotted-decimal IPv4 address, asked of the kernel now; "" once the socket is
  // closed or when the kernel tells none.
  std::string peerAddress() const;

  // Bytes handed to the kernel that the peer has not yet acknowledged (SIOCOUTQ); 0 once the
  // socket is closed or the query fails.
  std::size_t unacknowledgedOutput() const;

  // Whether a send found the peer gone (a reset, a broken pipe). Nothing it sent after that
  // would be answered: the bytes still unread are dropped, every read from then on ends as if
  // the peer had closed, and every send completes at once without a system call.
  bool peerGone() const { return m_transport->peerGone(); }

 private:
  struct InputWait {
    Future<bool> result;
  };
  struct BytesDiscard {
    Future<std::size_t> result;
    std::size_t size;
  };
  struct AcceptWait {
    Future<AcceptResult> result;
    PeerAddress address;
  };
  using PendingRead = std::variant<std::monostate, InputWait, BytesDiscard, AcceptWait>;

  enum class Step : std::uint8_t { Finished, Waiting };

  // Bytes or a connection may have come: the waiting read goes as far as it can.
  void onInput() override { advancePendingRead(); }
  FillOutcome fill();
  // For a read that has taken every buffered byte: a fill, and nothing when it brought bytes;
  // otherwise Waiting, or Finished with the read failed, or completed as the peer has gone.
  template <typename Read>
  std::optional<Step> refill(Read& op);
  Step advance(InputWait& op);
  Step advance(BytesDiscard& op);
  Step advance(AcceptWait& op);
  // Wraps an accepted descriptor and completes the waiting accept with it, or fails it with
  // the error of that set-up.
  void completeAccept(AcceptWait& op, AcceptedConnection&& accepted);
  void advancePendingRead();

  // The transport of this thread's loop's backend, made in it by the constructor.
  TransportSlot m_transport;
  bool m_closed = false;
  PendingRead m_read;
};

// A new IPv4 TCP socket, non-blocking, close-on-exec, registered with this thread's loop.
// Raises OSError.
AsyncSocketRef newAsyncSocket();

// Wraps a non-blocking socket that is not registered yet (OSError on failure).
AsyncSocketRef newAsyncSocket(OwnedFd fd);

}  // namespace dorvale
