/*
 * Drives one socket through its transport. receive, discard and acceptAddr each store their
 * operation in m_read, the single slot they share, and run advancePendingRead at once; an
 * operation that must wait stays there, and onInput runs the same function again until it
 * finishes. Byte reads take from the transport's receive buffer through refill and fill, while
 * sends skip the slot and go to the transport directly. close empties the slot and settles what it
 * held.
 */
#include "core/AsyncSocket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "core/BlockPool.h"
#include "core/ByteScan.h"
#include "core/Errors.h"

namespace dorvale {

AsyncSocket::AsyncSocket(OwnedFd fd) {
  // TransportOwner is a private base, so the conversion is made here, where the class has access
  // to it.
  TransportOwner& owner = *this;
  getGlobalDispatcher().backend().makeTransport(m_transport, std::move(fd), owner);
}

AsyncSocket::~AsyncSocket() {
  close();
}

void AsyncSocket::setSockOpt(int option, bool value, int level) {
  dorvale::setSockOpt(fd(), option, value, level);
}

void AsyncSocket::bindAddr(std::uint16_t port, std::string_view address) {
  dorvale::bindAddr(fd(), port, address);
}

void AsyncSocket::listen(int backlog) {
  listenNative(fd(), backlog);
}

Future<AcceptResult> AsyncSocket::acceptAddr(PeerAddress address) {
  getGlobalDispatcher().verifyPresence(fd());
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one accept at a time"));
  }
  m_read = AcceptWait{newFuture<AcceptResult>("acceptAddr"), address};
  // The future is copied out before advancing: an accept that finishes at once makes
  // advancePendingRead empty m_read, which destroys the AcceptWait.
  Future<AcceptResult> result = std::get<AcceptWait>(m_read).result;
  advancePendingRead();
  return result;
}

Future<bool> AsyncSocket::receive() {
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one read at a time"));
  }
  m_read = InputWait{newFuture<bool>("receive")};
  Future<bool> result = std::get<InputWait>(m_read).result;
  advancePendingRead();
  return result;
}

std::string_view AsyncSocket::received() const {
  const ReceiveBuffer& in = m_transport->input();
  return in.hasUnread() ? std::string_view(in.bytes + in.next, in.end - in.next)
                        : std::string_view();
}

void AsyncSocket::consume(std::size_t count) {
  ReceiveBuffer& in = m_transport->input();
  in.next += std::min(count, in.end - in.next);
}

Future<std::size_t> AsyncSocket::discard(std::size_t size) {
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one read at a time"));
  }
  Future<std::size_t> result = newFuture<std::size_t>("discard");
  m_read = BytesDiscard{result, size};
  advancePendingRead();
  return result;
}

Future<void> AsyncSocket::send(std::string data) {
  if (data.empty() || peerGone()) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  return m_transport->send(PendingSend{std::move(data), 0, OwnedFd(), 0, 0, {}});
}

Future<void> AsyncSocket::send(std::string_view head, std::string_view body) {
  if ((head.empty() && body.empty()) || peerGone()) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  return m_transport->send(head, body);
}

Future<void> AsyncSocket::sendFile(std::string head, OwnedFd file, off_t offset,
                                   std::size_t count) {
  // A head alone, with a count of 0, still goes out. This call owns `file`, so the early return
  // closes it as well.
  if ((head.empty() && count == 0) || peerGone()) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  return m_transport->send(PendingSend{std::move(head), 0, std::move(file), offset, count, {}});
}

void AsyncSocket::close() {
  if (m_closed) {
    return;
  }
  m_closed = true;
  m_transport->close();

  // Nobody would ever resume a task waiting here: settle every operation now.
  PendingRead read = std::exchange(m_read, std::monostate{});
  if (auto* input = std::get_if<InputWait>(&read)) {
    complete(input->result, false);
  } else if (auto* dropped = std::get_if<BytesDiscard>(&read)) {
    // No value is given, as the future already holds the running count: a discard of 1000 bytes
    // closed after 300 completes with 300.
    complete(dropped->result);
  } else if (auto* accept = std::get_if<AcceptWait>(&read)) {
    fail(accept->result, newOSError(ECANCELED));
  }
  m_transport->completeWaitingSends();
}

void AsyncSocket::shutdownSend() {
  if (m_closed) {
    return;
  }
  if (m_transport->sendsWaiting()) {
    raise(AssertionDefect("no send waiting at shutdownSend"));
  }
  // ENOTCONN (the peer has reset the connection) leaves nothing to end.
  ::shutdown(fd(), SHUT_WR);
}

bool AsyncSocket::hasUnreadInput() const {
  if (m_closed || peerGone()) {
    return false;
  }
  if (m_transport->input().hasUnread()) {
    return true;
  }
  int queued = 0;
  return ::ioctl(fd(), FIONREAD, &queued) == 0 && queued > 0;
}

std::string AsyncSocket::peerAddress() const {
  return m_closed ? std::string() : peerAddressOf(fd()).address;
}

std::size_t AsyncSocket::unacknowledgedOutput() const {
  int queued = 0;
  // A negative count must be caught before the cast, which would turn -1 into a huge size.
  if (m_closed || ::ioctl(fd(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::size_t>(queued);
}

// Filling a closed socket is an error, whereas a peer found gone by a send is an ordinary end of
// input; neither case reaches the transport's fill.
FillOutcome AsyncSocket::fill() {
  if (m_closed) {
    return {Fill::Failed, std::make_exception_ptr(AssertionDefect("not isClosed(socket)"))};
  }
  if (peerGone()) {
    m_transport->releaseBuffer();
    return {Fill::PeerGone, nullptr};
  }
  return m_transport->fill();
}

// An empty result means unread bytes are ready and advance goes on; a Step is the answer advance
// must return.
template <typename Read>
std::optional<AsyncSocket::Step> AsyncSocket::refill(Read& op) {
  if (m_transport->input().hasUnread()) {
    return std::nullopt;
  }
  FillOutcome outcome = fill();
  switch (outcome.kind) {
    case Fill::Filled:
      return std::nullopt;
    case Fill::WouldBlock:
      return Step::Waiting;
    case Fill::Failed:
      fail(op.result, outcome.error);
      return Step::Finished;
    case Fill::PeerGone:
      // Completing without a value keeps what the future holds: false for a receive, the bytes
      // dropped so far for a discard.
      complete(op.result);
      return Step::Finished;
  }
  return Step::Finished;
}

AsyncSocket::Step AsyncSocket::advance(InputWait& op) {
  if (std::optional<Step> ended = refill(op)) {
    return *ended;
  }
  complete(op.result, true);
  return Step::Finished;
}

AsyncSocket::Step AsyncSocket::advance(BytesDiscard& op) {
  // The count lives in the future itself, so a discard that had to wait resumes where it stopped.
  // With 10000 bytes asked for and fills of 4000, the chunks are 4000, 4000 and 2000, and the
  // other 2000 stay unread for the next read.
  std::size_t& dropped = op.result.value();
  while (dropped < op.size) {
    if (std::optional<Step> ended = refill(op)) {
      return *ended;
    }
    ReceiveBuffer& in = m_transport->input();
    std::size_t chunk = std::min(in.end - in.next, op.size - dropped);
    dropped += chunk;
    in.next += chunk;
  }
  complete(op.result);
  return Step::Finished;
}

void AsyncSocket::completeAccept(AcceptWait& op, AcceptedConnection&& accepted) {
  // Registering the new socket may raise; caught here, the error fails this accept instead of
  // leaving through onInput.
  try {
    AsyncSocketRef client = newAsyncSocket(std::move(accepted.fd));
    complete(op.result, AcceptResult{std::move(accepted.address), std::move(client)});
  } catch (const Error&) {
    fail(op.result, std::current_exception());
  }
}

AsyncSocket::Step AsyncSocket::advance(AcceptWait& op) {
  AcceptOutcome outcome = m_transport->accept(op.address);
  switch (outcome.kind) {
    case AcceptOutcome::Kind::Waiting:
      return Step::Waiting;
    case AcceptOutcome::Kind::Accepted:
      completeAccept(op, std::move(outcome.connection));
      return Step::Finished;
    case AcceptOutcome::Kind::Failed:
      fail(op.result, outcome.error);
      return Step::Finished;
  }
  return Step::Finished;
}

void AsyncSocket::advancePendingRead() {
  Step step = std::visit(
      [this](auto& op) {
        if constexpr (std::is_same_v<std::decay_t<decltype(op)>, std::monostate>) {
          // With no read pending, Waiting leaves the empty slot alone.
          return Step::Waiting;
        } else {
          return advance(op);
        }
      },
      m_read);
  // Cleared after the visit, not inside it, because `op` refers into m_read.
  if (step == Step::Finished) {
    m_read = std::monostate{};
  }
}

AsyncSocketRef newAsyncSocket() {
  OwnedFd fd = createNativeSocket(Blocking::No);
  if (!fd.valid()) {
    // errno is read straight after the failed creation, before another call can change it.
    raise(newOSError(errno));
  }
  return newAsyncSocket(std::move(fd));
}

AsyncSocketRef newAsyncSocket(OwnedFd fd) {
  // From the thread's block pool, as a connection's frames are: one heap allocation fewer for
  // each connection.
  return std::allocate_shared<AsyncSocket>(PoolAllocator<AsyncSocket>(), std::move(fd));
}

}  // namespace dorvale
