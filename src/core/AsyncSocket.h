#pragma once

// The buffered TCP socket the HTTP server uses, on either of the loop's two backends.
//
// On the io_uring ring (AsyncSocketRing.cpp), receives, sends and accepts are operations of
// the ring: queued now, performed by the kernel with the loop's next wait, and finished when
// their completions come back, so a send finishes in a later turn. Receives take a buffer of
// the ring's only when bytes arrive. A connection's first fill alone is tried at once, since
// its request is most often there already; a file range goes with sendfile(2) while the
// socket takes it. Closing cancels what is under way and closes in one system call.
//
// On epoll, every operation is tried at once on the non-blocking socket; only when the kernel
// says EAGAIN does it wait, and the loop tries it again when the socket is reported ready. An
// operation that finishes at once returns a finished Future, so a wait on it does not suspend.
//
// Receives go through one buffer of 4000 bytes: each fill is one recv of at most that much.
// The buffer exists only while it holds unread bytes or a receive is under way: a read that
// has taken every byte and must wait for more gives it back, so that an idle connection costs
// a few hundred bytes rather than four thousand.
// One read (line, bytes or accept) may wait at a time; sends may pile up and go out in order.
//
// An accept waits while descriptors are short (Dispatcher::spareDescriptors), so that the
// connections already accepted keep what they need for their answers. The ring accepts with a
// multishot operation only while there is room for a full backlog, which it may take at once.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Dispatcher.h"
#include "core/Future.h"
#include "core/RawSocket.h"

namespace dorvale {

class AsyncSocket;
using AsyncSocketRef = std::shared_ptr<AsyncSocket>;

// A new connection: the peer's dotted-decimal IPv4 address, and its socket.
struct AcceptResult {
  std::string address;
  AsyncSocketRef client;
};

class AsyncSocket final : private ReadinessHandler, private CompletionHandler {
 public:
  static constexpr std::size_t bufferSize = 4000;

  // Takes over a non-blocking socket and registers it with this thread's loop (OSError).
  explicit AsyncSocket(OwnedFd fd);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  int fd() const { return m_fd.get(); }
  bool isClosed() const { return m_closed; }

  // Whether the receive buffer is allocated: it is while received bytes wait unread.
  bool holdsReceiveBuffer() const { return m_buffer != nullptr; }

  // Raise OSError on failure.
  void setSockOpt(int option, bool value, int level = SOL_SOCKET);
  void bindAddr(std::uint16_t port, std::string_view address = "");
  void listen(int backlog = SOMAXCONN);
  LocalAddress getLocalAddr() const;

  // The next connection. A connection the peer reset before it was taken is skipped (with
  // SafeDisconn). Fails with the OSError of any other refusal.
  Future<AcceptResult> acceptAddr(SocketFlag flags = SocketFlag::SafeDisconn);

  // `size` bytes, fewer only when the peer goes away first (possibly none).
  Future<std::string> recv(std::size_t size, SocketFlag flags = SocketFlag::SafeDisconn);

  // Reads `size` bytes and drops them as they come, through the receive buffer alone: what a
  // peer declares costs nothing. Completes with the number dropped, fewer than `size` only
  // when the peer goes away first or the socket is closed meanwhile.
  Future<std::size_t> discard(std::size_t size, SocketFlag flags = SocketFlag::SafeDisconn);

  // Appends one line to the text of `resString`, which the caller has emptied and cleaned, and
  // completes it; the returned Future is `resString` itself, seen without its value. The line
  // ends at LF, CR LF, or a CR followed by another byte (which stays unread). An empty line
  // gives "\r\n"; an empty text means the peer has gone (a partial line is dropped). A line
  // longer than `maxLength` comes back with its first `maxLength` + 1 bytes, the rest unread.
  Future<void> recvLineInto(const FutureVar<std::string>& resString, std::size_t maxLength,
                            SocketFlag flags = SocketFlag::SafeDisconn);

  // Hands the whole of `data` to the kernel, after every earlier send of this socket; completes
  // when the last byte is handed over. A vanished peer completes it too (the data is lost),
  // and from then on the socket is done with (see peerGone).
  Future<void> send(std::string data, SocketFlag flags = SocketFlag::SafeDisconn);

  // `head` then `body` as if they were one text. On epoll it is one system call, and only what
  // the kernel does not take at once is copied, to wait for room; the ring's send runs with a
  // later wait, so both are copied into one text first. The caller may drop both texts as soon
  // as this returns.
  Future<void> send(std::string_view head, std::string_view body,
                    SocketFlag flags = SocketFlag::SafeDisconn);

  // `head`, then `count` bytes of `file` from `offset` with sendfile(2); `file` is closed when
  // the send ends. Fails with an OSError when the file ends before the range does.
  Future<void> sendFile(std::string head, OwnedFd file, off_t offset, std::size_t count,
                        SocketFlag flags = SocketFlag::SafeDisconn);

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

  // Whether a send found the peer gone (a reset, a broken pipe). Nothing it sent after that
  // would be answered: the bytes still unread are dropped, every read from then on ends as if
  // the peer had closed, and every send completes at once without a system call.
  bool peerGone() const { return m_peerGone; }

 private:
  struct LineRead {
    FutureVar<std::string> result;
    std::size_t maxLength;
    SocketFlag flags;
    bool lastR = false;
  };
  struct BytesRead {
    Future<std::string> result;
    std::size_t size;
    SocketFlag flags;
  };
  struct BytesDiscard {
    Future<std::size_t> result;
    std::size_t size;
    SocketFlag flags;
  };
  struct AcceptWait {
    Future<AcceptResult> result;
    SocketFlag flags;
  };
  using PendingRead = std::variant<std::monostate, LineRead, BytesRead, BytesDiscard, AcceptWait>;

  struct PendingSend {
    std::string data;
    std::size_t sent = 0;
    OwnedFd file;
    off_t fileOffset = 0;
    std::size_t fileRemaining = 0;
    SocketFlag flags;
    Future<void> done;
  };

  enum class Fill : std::uint8_t { Filled, PeerGone, WouldBlock, Failed };
  struct FillOutcome {
    Fill kind;
    std::exception_ptr error;
  };
  enum class Step : std::uint8_t { Finished, Waiting };

  void onReady(std::uint32_t events) override;
  void onComplete(RingEvent& event) override;
  void assertReadinessInvariant() const;
  // Makes the loop report this socket's readiness before an operation waits; the OSError of
  // a refusal, or nothing.
  std::exception_ptr startWatching();
  std::exception_ptr readRefusal() const;
  FillOutcome fill(SocketFlag flags);
  // One recv(2) into the buffer, now; WouldBlock leaves the buffer given back.
  FillOutcome receiveNow(SocketFlag flags);
  FillOutcome waitForData();
  void allocateBuffer();
  void releaseBuffer();
  // For a read that has taken every buffered byte: a fill, and nothing when it brought bytes;
  // otherwise Waiting, or Finished with the read failed, or completed as the peer has gone.
  template <typename Read>
  std::optional<Step> refill(Read& op);
  Step advance(LineRead& op);
  Step advance(BytesRead& op);
  Step advance(BytesDiscard& op);
  Step advance(AcceptWait& op);
  // Whether an accept must wait because no descriptor is spare; it is then woken when one
  // comes free.
  bool waitsForDescriptor();
  // Wraps an accepted descriptor and completes the waiting accept with it, or fails it with
  // the error of that set-up.
  void completeAccept(AcceptWait& op, AcceptedConnection accepted);
  void advancePendingRead();
  bool scanLine(std::string& line, bool& lastR, std::size_t maxLength);
  int trySend(PendingSend& send);
  void settleSend(PendingSend& send, int error);
  void notePeerGone();
  void advancePendingSends();
  Future<void> startSend(PendingSend send);
  Future<void> queueSend(PendingSend send);

  // The ring's side (AsyncSocketRing.cpp).
  void closeOnRing();
  FillOutcome fillFromRing(SocketFlag flags);
  void onReceived(const RingEvent& event);
  Step advanceRingAccept(AcceptWait& op);
  void onAccepted(const RingEvent& event);
  Future<void> queueRingSend(PendingSend send);
  void advanceRingSends();
  void onSent(RingEvent& event);
  void finishFrontSend(int error);
  void failFrontSend(std::exception_ptr error);

  OwnedFd m_fd;
  bool m_closed = false;
  bool m_peerGone = false;

  // The readiness state of the epoll backend, one invariant (assertReadinessInvariant, checked
  // in debug builds after every step):
  //   - m_mayHaveData false means the last receive came back short or with EAGAIN: bytes that
  //     come later bring an edge-triggered event, so a fill waits for that event instead of
  //     asking the kernel in vain. Watching is added on demand, by the first fill or send that
  //     must wait; epoll then reports the readiness of that moment, so nothing is missed.
  //   - m_peerFinished (the end of the stream or an error was reported) keeps m_mayHaveData
  //     true for good: no later edge would announce what stays readable.
  //   - A line or byte read that waits is watched, has m_mayHaveData false, and has given the
  //     receive buffer back: an idle connection holds none.
  bool m_mayHaveData = true;
  bool m_peerFinished = false;

  // The ring's state: the registration its operations name, a receive, a send (or the poll a
  // file range waits on) and the multishot accept under way, what came of a receive that
  // brought no bytes, and connections accepted before anybody asked.
  // The numbers of the operations under way are what a close cancels.
  Ring* m_ring = nullptr;
  RingTarget m_target;
  bool m_receiving = false;
  bool m_sendInFlight = false;
  bool m_acceptArmed = false;
  bool m_acceptMany = false;  // the accept under way is multishot
  bool m_acceptCancelled = false;
  bool m_receivedBefore = false;  // the first fill tries recv(2) before it waits
  std::uint32_t m_receiveOperation = 0;
  std::uint32_t m_sendOperation = 0;  // a send, or the poll a file range waits on
  std::uint32_t m_acceptOperation = 0;
  std::optional<int> m_receiveEnd;
  int m_acceptError = 0;
  std::vector<OwnedFd> m_accepted;  // oldest first
  std::size_t m_currPos = 0;
  std::size_t m_bufLen = 0;
  PendingRead m_read;
  std::vector<PendingSend> m_sends;  // in order; the first is handed over first
  // Bytes [m_currPos, m_bufLen) of m_buffer are unread. It is m_ownBuffer, or on the ring a
  // provided buffer (m_ringBuffer), kept until its bytes are read.
  char* m_buffer = nullptr;
  std::unique_ptr<char[]> m_ownBuffer;
  int m_ringBuffer = -1;
};

// A new IPv4 TCP socket, non-blocking, close-on-exec, registered with this thread's loop.
// Raises OSError.
AsyncSocketRef newAsyncSocket();

// Wraps a non-blocking socket that is not registered yet (OSError on failure).
AsyncSocketRef newAsyncSocket(OwnedFd fd);

}  // namespace dorvale
