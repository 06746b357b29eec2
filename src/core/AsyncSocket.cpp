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

LocalAddress AsyncSocket::getLocalAddr() const {
  return dorvale::getLocalAddr(fd());
}

Future<AcceptResult> AsyncSocket::acceptAddr(SocketFlag flags, PeerAddress address) {
  getGlobalDispatcher().verifyPresence(fd());
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one accept at a time"));
  }
  m_read = AcceptWait{newFuture<AcceptResult>("acceptAddr"), flags, address};
  Future<AcceptResult> result = std::get<AcceptWait>(m_read).result;
  advancePendingRead();
  return result;
}

Future<std::string> AsyncSocket::recv(std::size_t size, SocketFlag flags) {
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one read at a time"));
  }
  Future<std::string> result = newFuture<std::string>("recv");
  result.value().reserve(size);
  m_read = BytesRead{result, size, flags};
  advancePendingRead();
  return result;
}

Future<std::size_t> AsyncSocket::discard(std::size_t size, SocketFlag flags) {
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one read at a time"));
  }
  Future<std::size_t> result = newFuture<std::size_t>("discard");
  m_read = BytesDiscard{result, size, flags};
  advancePendingRead();
  return result;
}

Future<void> AsyncSocket::recvLineInto(const FutureVar<std::string>& resString,
                                       std::size_t maxLength, SocketFlag flags) {
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one read at a time"));
  }
  m_read = LineRead{resString, maxLength, flags};
  advancePendingRead();
  return resString;
}

Future<void> AsyncSocket::send(std::string data, SocketFlag flags) {
  if (data.empty() || peerGone()) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  return m_transport->send(PendingSend{std::move(data), 0, OwnedFd(), 0, 0, flags, {}});
}

Future<void> AsyncSocket::send(std::string_view head, std::string_view body, SocketFlag flags) {
  if ((head.empty() && body.empty()) || peerGone()) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  return m_transport->send(head, body, flags);
}

Future<void> AsyncSocket::sendFile(std::string head, OwnedFd file, off_t offset, std::size_t count,
                                   SocketFlag flags) {
  if ((head.empty() && count == 0) || peerGone()) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  return m_transport->send(
      PendingSend{std::move(head), 0, std::move(file), offset, count, flags, {}});
}

void AsyncSocket::close() {
  if (m_closed) {
    return;
  }
  m_closed = true;
  m_transport->close();

  // Nobody would ever resume a task waiting here: settle every operation now.
  PendingRead read = std::exchange(m_read, std::monostate{});
  if (auto* line = std::get_if<LineRead>(&read)) {
    mget(line->result).clear();
    complete(line->result);
  } else if (auto* bytes = std::get_if<BytesRead>(&read)) {
    complete(bytes->result);
  } else if (auto* dropped = std::get_if<BytesDiscard>(&read)) {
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
  return m_closed ? std::string() : peerAddressOf(fd());
}

std::size_t AsyncSocket::unacknowledgedOutput() const {
  int queued = 0;
  if (m_closed || ::ioctl(fd(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::size_t>(queued);
}

FillOutcome AsyncSocket::fill(SocketFlag flags) {
  if (m_closed) {
    return {Fill::Failed, std::make_exception_ptr(AssertionDefect("not isClosed(socket)"))};
  }
  if (peerGone()) {
    m_transport->releaseBuffer();
    return {Fill::PeerGone, nullptr};
  }
  return m_transport->fill(flags);
}

bool AsyncSocket::scanLine(std::string& line, bool& lastR, std::size_t maxLength) {
  ReceiveBuffer& in = m_transport->input();
  const char* bytes = in.bytes;
  std::size_t next = in.next;
  const std::size_t end = in.end;
  bool ended = false;
  while (next < end) {
    if (lastR) {
      // The byte after a CR: LF ends the line with it, another CR joins it, anything else
      // begins the next line (a lone CR ended this one).
      char c = bytes[next];
      if (c == '\r') {
        ++next;
        continue;
      }
      ended = true;
      next += c == '\n' ? 1 : 0;
      break;
    }
    // A run of ordinary bytes goes in at once, up to the next CR or LF or one past the limit:
    // the same line as byte by byte, without a check per byte.
    std::size_t stop = std::min(end, next + (maxLength + 1 - line.size()));
    std::size_t at = findAnyOf(bytes, next, stop, '\r', '\n');
    line.append(bytes + next, at - next);
    next = at;
    if (line.size() > maxLength) {
      ended = true;
      break;
    }
    if (at == end) {
      break;
    }
    if (line.empty()) {
      line = "\r\n";
    }
    ++next;
    if (bytes[at] == '\n') {
      ended = true;
      break;
    }
    lastR = true;
    if (line.size() > maxLength) {
      ended = true;
      break;
    }
    // The usual ending, CR LF, in one step.
    if (next < end && bytes[next] == '\n') {
      ++next;
      ended = true;
      break;
    }
  }
  in.next = next;
  return ended;
}

template <typename Read>
std::optional<AsyncSocket::Step> AsyncSocket::refill(Read& op) {
  if (m_transport->input().hasUnread()) {
    return std::nullopt;
  }
  FillOutcome outcome = fill(op.flags);
  switch (outcome.kind) {
    case Fill::Filled:
      return std::nullopt;
    case Fill::WouldBlock:
      return Step::Waiting;
    case Fill::Failed:
      fail(op.result, outcome.error);
      return Step::Finished;
    case Fill::PeerGone:
      if constexpr (std::is_same_v<Read, LineRead>) {
        mget(op.result).clear();  // a partial line is dropped
      }
      complete(op.result);
      return Step::Finished;
  }
  return Step::Finished;
}

AsyncSocket::Step AsyncSocket::advance(LineRead& op) {
  std::string& line = mget(op.result);
  for (;;) {
    if (std::optional<Step> ended = refill(op)) {
      return *ended;
    }
    if (scanLine(line, op.lastR, op.maxLength)) {
      complete(op.result);
      return Step::Finished;
    }
  }
}

AsyncSocket::Step AsyncSocket::advance(BytesRead& op) {
  std::string& text = op.result.value();
  while (text.size() < op.size) {
    if (std::optional<Step> ended = refill(op)) {
      return *ended;
    }
    ReceiveBuffer& in = m_transport->input();
    std::size_t chunk = std::min(in.end - in.next, op.size - text.size());
    text.append(in.bytes + in.next, chunk);
    in.next += chunk;
  }
  complete(op.result);
  return Step::Finished;
}

AsyncSocket::Step AsyncSocket::advance(BytesDiscard& op) {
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
  try {
    AsyncSocketRef client = newAsyncSocket(std::move(accepted.fd));
    complete(op.result, AcceptResult{std::move(accepted.address), std::move(client)});
  } catch (const Error&) {
    fail(op.result, std::current_exception());
  }
}

AsyncSocket::Step AsyncSocket::advance(AcceptWait& op) {
  AcceptOutcome outcome = m_transport->accept(op.flags, op.address);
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
          return Step::Waiting;
        } else {
          return advance(op);
        }
      },
      m_read);
  if (step == Step::Finished) {
    m_read = std::monostate{};
  }
}

AsyncSocketRef newAsyncSocket() {
  OwnedFd fd = createNativeSocket(Blocking::No);
  if (!fd.valid()) {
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
