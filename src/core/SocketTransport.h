#pragma once

// How the bytes and connections of one socket come and go: the boundary between the buffered
// socket (AsyncSocket, which reads lines and byte counts out of the receive buffer and settles
// what waits on it) and the loop's backend. Two implementations, one for each backend the loop
// may run on: ReadinessTransport (epoll: every operation tried at once, waiting for readiness
// only on EAGAIN) and RingTransport (io_uring: operations queued, performed by the kernel with
// the loop's next wait). Which one a socket gets is decided once, where AsyncSocket is made,
// by the loop's backend (LoopBackend::makeTransport); nothing else asks.
//
// Common to both, and held here: the descriptor, the receive buffer, the sends waiting in
// order, and whether a send found the peer gone.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/BlockPool.h"
#include "core/Future.h"
#include "core/OwnedFd.h"
#include "core/RawSocket.h"

namespace dorvale {

// Received bytes: [next, end) of `bytes` are unread. `bytes` is null while the buffer is given
// back, which it is whenever it holds nothing unread and no receive is under way, so that an
// idle connection costs a few hundred bytes rather than four thousand.
struct ReceiveBuffer {
  static constexpr std::size_t size = 4000;
  char* bytes = nullptr;
  std::size_t next = 0;
  std::size_t end = 0;

  bool hasUnread() const { return next < end; }
};

// What came of a fill of the receive buffer.
enum class Fill : std::uint8_t { Filled, PeerGone, WouldBlock, Failed };
struct FillOutcome {
  Fill kind;
  std::exception_ptr error;  // for Failed
};

// What came of an attempt to take a connection: Waiting (the owner hears of it again),
// Accepted, or Failed with `error`.
struct AcceptOutcome {
  enum class Kind : std::uint8_t { Waiting, Accepted, Failed };
  Kind kind;
  AcceptedConnection connection;
  std::exception_ptr error;
};

// The most bytes of a file that one turn of the loop sends for a connection: a fast reader
// would otherwise keep the loop in sendfile(2) for the whole file while every other
// connection waits. A turn of 512 KiB takes some 90 us on
// loopback; against 256 KiB it moved 4% more for four readers at once, for twice the wait of
// a small answer beside them (p99 0.6 ms against 0.4), and a reader alone gained nothing from
// turns of more.
inline constexpr std::size_t fileBytesPerTurn = 512 * 1024;
// Calls of 40 to 56 KiB moved the most bytes a second on loopback, steadily; those of 64 KiB
// and more now and then about half as many, and those of 32 KiB and less fewer.
inline constexpr std::size_t fileBytesPerCall = 48 * 1024;
// What is left of a file up to this size goes in one call, as a whole 64 KiB file always did:
// in two calls, 64 KiB answers came 5 to 20% fewer a second.
inline constexpr std::size_t fileBytesInOneCall = 64 * 1024;

// A send that waits its turn: `data` from `sent`, then `fileRemaining` bytes of `file`.
struct PendingSend {
  std::string data;
  std::size_t sent = 0;
  OwnedFd file;
  off_t fileOffset = 0;
  std::size_t fileRemaining = 0;
  Future<void> done;
};

// What the socket above a transport hears: bytes or a connection may have come, the peer may
// have gone, a descriptor may have come free. It advances its waiting read; it may only
// complete Futures.
class TransportOwner {
 public:
  virtual void onInput() = 0;

 protected:
  ~TransportOwner() = default;
};

class SocketTransport {
 public:
  virtual ~SocketTransport() = default;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  int fd() const { return m_fd.get(); }
  ReceiveBuffer& input() { return m_input; }
  const ReceiveBuffer& input() const { return m_input; }
  bool peerGone() const { return m_peerGone; }
  bool sendsWaiting() const { return !m_sends.empty(); }

  // The connection ends after the sends that follow (the answer that announces its end, a
  // refusal): each goes to the kernel within the call when no earlier one waits, so that the
  // close comes in the same turn and the server, not the peer, closes first. Only what the
  // socket does not take waits for the backend's way. A transport whose sends go within the
  // call anyway has nothing to change.
  virtual void markClosing() {}

  // Refills the receive buffer, once every byte in it is taken: Filled, or WouldBlock (the
  // owner hears onInput when it may try again), PeerGone, Failed. Whatever comes of it, the
  // buffer may be given back meanwhile.
  virtual FillOutcome fill() = 0;

  // Drops the unread bytes and gives the buffer back.
  virtual void releaseBuffer();

  // The next connection of a listening socket, or Waiting for it. A connection the peer reset
  // before it was taken is skipped. It waits while descriptors are short
  // (DescriptorReserve::spare), so that the connections already accepted keep what they
  // need for their answers.
  // The peer's address comes with it only when `address` asks for it.
  virtual AcceptOutcome accept(PeerAddress address) = 0;

  // Hands `send` to the kernel after every earlier send; completes when the last byte is
  // handed over, or at once when it goes within the call. The peer found gone completes it too.
  virtual Future<void> send(PendingSend&& send) = 0;

  // `head` then `body` as one text; the caller may drop both as soon as this returns.
  virtual Future<void> send(std::string_view head, std::string_view body) = 0;

  // Closes the descriptor once, with whatever is under way on it; the unread bytes stay
  // readable. The waiting sends stay, for completeWaitingSends.
  virtual void close() = 0;

  // Completes every waiting send, as lost: for a socket that is closed.
  void completeWaitingSends() {
    if (!m_sends.empty()) {
      completeSends();
    }
  }

 protected:
  SocketTransport(OwnedFd&& fd, TransportOwner& owner) : m_fd(std::move(fd)), m_owner(owner) {}

  void allocateBuffer();
  // One recv(2) into the buffer, now; WouldBlock leaves the buffer given back.
  FillOutcome receiveNow();
  // What sendmsg(2) and sendfile(2) take of `send` now: 0 once it has all gone, EAGAIN when
  // the kernel takes no more, EINPROGRESS when a piece of the file has gone and the rest waits
  // for its turn (awaitTurn), ENODATA when the file is shorter than the range, or the errno
  // code of a failure.
  int trySend(PendingSend& send);
  // The rest of the first waiting send goes on (onTurn) once every other socket that the
  // loop finds ready meanwhile has had its turn.
  void awaitTurn();
  virtual void onTurn() = 0;
  bool turnAwaited() const { return m_turnAwaited; }
  // Completes `done`, or fails it with the OSError of `error`; a vanished peer completes it,
  // and is noted.
  void settleSend(const Future<void>& done, int error);
  // Takes the first waiting send out of the queue, then settles it with `error`.
  void settleFrontSend(int error);
  // A send found the peer gone: the unread bytes go, and the waiting read ends as if the peer
  // had closed.
  void notePeerGone();
  void completeSends();
  // Whether an accept must wait because no descriptor is spare; it is then woken (onInput)
  // when one comes free.
  bool waitsForDescriptor();
  Future<void> enqueueSend(PendingSend&& send);
  // Tries `send` now, when no send waits before it: true when it is settled (gone whole, the
  // peer found gone, or failed), with `done` finished accordingly; false when the kernel took
  // only part of it, whose rest stays in `send`.
  bool sendNow(PendingSend& send, Future<void>& done);
  // The same for `head` then `body` in one sendmsg(2); false leaves what the kernel did not
  // take, copied, in `rest`.
  bool sendNow(std::string_view head, std::string_view body, Future<void>& done, std::string& rest);
  // Appends `head` then `body` to `text`, with one allocation at most.
  static void appendJoined(std::string& text, std::string_view head, std::string_view body);

  OwnedFd m_fd;
  TransportOwner& m_owner;
  ReceiveBuffer m_input;
  // The receive buffer and the queue of sends come from the thread's block pool: a connection
  // that comes and goes takes them from the one before it rather than from the heap.
  struct GiveBackBuffer {
    void operator()(char* buffer) const noexcept;
  };
  std::unique_ptr<char[], GiveBackBuffer> m_ownBuffer;
  std::vector<PendingSend, PoolAllocator<PendingSend>> m_sends;  // in order, the first first
  bool m_peerGone = false;
  bool m_turnAwaited = false;
};

// Room for the transport of either backend inside the socket that owns it, so that a
// connection costs no allocation for it. As small as the larger of them (the ring's), so that
// the socket, with its shared count, stays in the pool's block of 288 bytes.
class TransportSlot {
 public:
  static constexpr std::size_t size = 192;

  TransportSlot() = default;
  TransportSlot(const TransportSlot&) = delete;
  TransportSlot& operator=(const TransportSlot&) = delete;
  ~TransportSlot() {
    if (m_transport != nullptr) {
      std::destroy_at(m_transport);
    }
  }

  template <typename Transport, typename... Arguments>
  Transport& emplace(Arguments&&... arguments) {
    static_assert(sizeof(Transport) <= size && alignof(Transport) <= alignof(void*));
    Transport* made = std::construct_at(reinterpret_cast<Transport*>(m_bytes),
                                        std::forward<Arguments>(arguments)...);
    m_transport = made;
    return *made;
  }

  SocketTransport* operator->() const { return m_transport; }

 private:
  // Every transport is aligned as a pointer is: a slot of 16-byte alignment would cost the
  // socket its padding.
  alignas(void*) std::byte m_bytes[size];
  SocketTransport* m_transport = nullptr;
};

}  // namespace dorvale
