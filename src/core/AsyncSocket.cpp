#include "core/AsyncSocket.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "core/ByteScan.h"
#include "core/Errors.h"

namespace dorvale {

AsyncSocket::AsyncSocket(OwnedFd fd) : m_fd(std::move(fd)) {
  // The epoll set hears of the socket only once an operation has to wait: a connection whose
  // request is there when it is accepted, and whose answer goes at once, never needs it.
  Dispatcher& loop = getGlobalDispatcher();
  m_target = loop.registerSocket(m_fd.get(), this, this);
  m_ring = loop.ring();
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

Future<AcceptResult> AsyncSocket::acceptAddr(SocketFlag flags) {
  getGlobalDispatcher().verifyPresence(fd());
  if (!std::holds_alternative<std::monostate>(m_read)) {
    raise(AssertionDefect("one accept at a time"));
  }
  m_read = AcceptWait{newFuture<AcceptResult>("acceptAddr"), flags};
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
  if (data.empty() || m_peerGone) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  if (m_ring != nullptr) {
    return queueRingSend(PendingSend{std::move(data), 0, OwnedFd(), 0, 0, flags, {}});
  }
  return startSend(PendingSend{std::move(data), 0, OwnedFd(), 0, 0, flags, {}});
}

Future<void> AsyncSocket::send(std::string_view head, std::string_view body, SocketFlag flags) {
  if ((head.empty() && body.empty()) || m_peerGone) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  if (m_ring != nullptr) {
    // One text, so one send of the ring: the caller's views may go as soon as this returns.
    std::string text = m_ring->spareText();
    text.reserve(head.size() + body.size());
    text.append(head).append(body);
    return queueRingSend(PendingSend{std::move(text), 0, OwnedFd(), 0, 0, flags, {}});
  }
  std::size_t sent = 0;
  if (m_sends.empty()) {
    // Bytes of a later send must not overtake those of an earlier one still waiting.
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

Future<void> AsyncSocket::sendFile(std::string head, OwnedFd file, off_t offset, std::size_t count,
                                   SocketFlag flags) {
  if ((head.empty() && count == 0) || m_peerGone) {
    return completedFuture();
  }
  getGlobalDispatcher().verifyPresence(fd());
  PendingSend send{std::move(head), 0, std::move(file), offset, count, flags, {}};
  if (m_ring != nullptr) {
    return queueRingSend(std::move(send));
  }
  return startSend(std::move(send));
}

void AsyncSocket::close() {
  if (m_closed) {
    return;
  }
  m_closed = true;
  if (m_ring != nullptr) {
    closeOnRing();
  } else {
    getGlobalDispatcher().closeSocket(std::move(m_fd));
  }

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
  std::vector<PendingSend> sends = std::exchange(m_sends, {});
  for (PendingSend& send : sends) {
    complete(send.done);
  }
}

void AsyncSocket::shutdownSend() {
  if (m_closed) {
    return;
  }
  if (!m_sends.empty()) {
    raise(AssertionDefect("no send waiting at shutdownSend"));
  }
  // ENOTCONN (the peer has reset the connection) leaves nothing to end.
  ::shutdown(fd(), SHUT_WR);
}

bool AsyncSocket::hasUnreadInput() const {
  if (m_closed || m_peerGone) {
    return false;
  }
  if (m_currPos < m_bufLen) {
    return true;
  }
  int queued = 0;
  return ::ioctl(fd(), FIONREAD, &queued) == 0 && queued > 0;
}

void AsyncSocket::onReady(std::uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    // The end of the stream (or an error) stays readable, but no later event will say so.
    m_peerFinished = true;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    m_mayHaveData = true;
    advancePendingRead();
  }
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    advancePendingSends();
  }
  assertReadinessInvariant();
}

void AsyncSocket::assertReadinessInvariant() const {
  if (m_ring != nullptr || m_closed) {
    return;
  }
  assert(m_currPos <= m_bufLen && m_bufLen <= bufferSize);
  assert(m_bufLen == 0 || m_buffer != nullptr);
  assert(!m_peerFinished || m_mayHaveData);
  [[maybe_unused]] bool readWaits = std::holds_alternative<LineRead>(m_read) ||
                                    std::holds_alternative<BytesRead>(m_read) ||
                                    std::holds_alternative<BytesDiscard>(m_read);
  assert(!readWaits ||
         (!m_mayHaveData && m_buffer == nullptr && getGlobalDispatcher().isWatched(fd())));
}

std::exception_ptr AsyncSocket::startWatching() {
  try {
    getGlobalDispatcher().watchSocket(fd());
    return nullptr;
  } catch (const Error&) {
    return std::current_exception();
  }
}

AsyncSocket::FillOutcome AsyncSocket::waitForData() {
  if (std::exception_ptr error = startWatching()) {
    return {Fill::Failed, error};
  }
  return {Fill::WouldBlock, nullptr};
}

AsyncSocket::FillOutcome AsyncSocket::fill(SocketFlag flags) {
  // A fill is asked for only once every received byte is taken: whatever comes of it, the
  // buffer may go until a receive brings bytes again.
  if (m_closed) {
    return {Fill::Failed, std::make_exception_ptr(AssertionDefect("not isClosed(socket)"))};
  }
  if (m_peerGone) {
    releaseBuffer();
    return {Fill::PeerGone, nullptr};
  }
  if (m_ring != nullptr) {
    return fillFromRing(flags);
  }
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
  m_mayHaveData = outcome.kind != Fill::Filled || m_bufLen == bufferSize || m_peerFinished;
  return outcome;
}

AsyncSocket::FillOutcome AsyncSocket::receiveNow(SocketFlag flags) {
  if (m_buffer == nullptr) {
    allocateBuffer();
  }
  IoResult received = receiveSome(fd(), m_buffer, bufferSize);
  if (!received.failed() && received.bytes > 0) {
    m_currPos = 0;
    m_bufLen = received.bytes;
    return {Fill::Filled, nullptr};
  }
  releaseBuffer();
  if (received.wouldBlock()) {
    return {Fill::WouldBlock, nullptr};
  }
  if (!received.failed() || isDisconnectionError(flags, received.error)) {
    return {Fill::PeerGone, nullptr};
  }
  return {Fill::Failed, std::make_exception_ptr(newOSError(received.error))};
}

void AsyncSocket::allocateBuffer() {
  m_ownBuffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  m_buffer = m_ownBuffer.get();
}

void AsyncSocket::releaseBuffer() {
  if (m_ringBuffer >= 0) {
    m_ring->giveBackBuffer(std::exchange(m_ringBuffer, -1));
  }
  m_ownBuffer.reset();
  m_buffer = nullptr;
  m_currPos = 0;
  m_bufLen = 0;
}

bool AsyncSocket::scanLine(std::string& line, bool& lastR, std::size_t maxLength) {
  while (m_currPos < m_bufLen) {
    char c = m_buffer[m_currPos];
    if (c == '\r') {
      lastR = true;
      if (line.empty()) {
        line = "\r\n";
      }
    } else if (c == '\n') {
      if (line.empty()) {
        line = "\r\n";
      }
      ++m_currPos;
      return true;
    } else if (lastR) {
      return true;  // a lone CR ended the line; this byte begins the next one
    } else {
      // A run of ordinary bytes goes in at once, up to the next CR or LF or one past the limit:
      // the same line as byte by byte, without a check per byte.
      std::size_t stop = std::min(m_bufLen, m_currPos + (maxLength + 1 - line.size()));
      std::size_t end = findAnyOf(m_buffer, m_currPos, stop, '\r', '\n');
      line.append(m_buffer + m_currPos, end - m_currPos);
      m_currPos = end;
      if (line.size() > maxLength) {
        return true;
      }
      continue;
    }
    ++m_currPos;
    if (line.size() > maxLength) {
      return true;
    }
  }
  return false;
}

template <typename Read>
std::optional<AsyncSocket::Step> AsyncSocket::refill(Read& op) {
  if (m_currPos < m_bufLen) {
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
    std::size_t chunk = std::min(m_bufLen - m_currPos, op.size - text.size());
    text.append(m_buffer + m_currPos, chunk);
    m_currPos += chunk;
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
    std::size_t chunk = std::min(m_bufLen - m_currPos, op.size - dropped);
    dropped += chunk;
    m_currPos += chunk;
  }
  complete(op.result);
  return Step::Finished;
}

void AsyncSocket::completeAccept(AcceptWait& op, AcceptedConnection accepted) {
  try {
    AsyncSocketRef client = newAsyncSocket(std::move(accepted.fd));
    complete(op.result, AcceptResult{std::move(accepted.address), std::move(client)});
  } catch (const Error&) {
    fail(op.result, std::current_exception());
  }
}

bool AsyncSocket::waitsForDescriptor() {
  Dispatcher& loop = getGlobalDispatcher();
  if (loop.spareDescriptors() > 0) {
    return false;
  }
  // The connections stay in the kernel's backlog meanwhile.
  loop.wakeWhenDescriptorFreed(fd());
  return true;
}

AsyncSocket::Step AsyncSocket::advance(AcceptWait& op) {
  if (m_ring != nullptr) {
    return advanceRingAccept(op);
  }
  for (;;) {
    if (waitsForDescriptor()) {
      return Step::Waiting;
    }
    AcceptedConnection accepted = acceptConnection(fd());
    if (accepted.error == 0) {
      completeAccept(op, std::move(accepted));
      return Step::Finished;
    }
    if (accepted.error == EAGAIN || accepted.error == EWOULDBLOCK) {
      if (std::exception_ptr error = startWatching()) {
        fail(op.result, error);
        return Step::Finished;
      }
      return Step::Waiting;
    }
    // A connection reset before it was taken is never seen: take the next one instead.
    if (isDisconnectionError(op.flags, accepted.error) || isPendingNetworkError(accepted.error)) {
      continue;
    }
    fail(op.result, newOSError(accepted.error));
    return Step::Finished;
  }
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
  assertReadinessInvariant();
}

int AsyncSocket::trySend(PendingSend& send) {
  while (send.sent < send.data.size()) {
    MoreFollows more = send.fileRemaining > 0 ? MoreFollows::Yes : MoreFollows::No;
    IoResult result = sendSome(fd(), std::string_view(send.data).substr(send.sent), more);
    if (result.failed()) {
      return result.wouldBlock() ? EAGAIN : result.error;
    }
    send.sent += result.bytes;
  }
  while (send.fileRemaining > 0) {
    IoResult result = sendFileSome(fd(), send.file.get(), send.fileOffset, send.fileRemaining,
                                   getGlobalDispatcher().sigpipeGuard());
    if (result.failed()) {
      return result.wouldBlock() ? EAGAIN : result.error;
    }
    if (result.bytes == 0) {
      return ENODATA;  // the file is shorter than the range
    }
    send.fileOffset += static_cast<off_t>(result.bytes);
    send.fileRemaining -= result.bytes;
  }
  return 0;
}

void AsyncSocket::settleSend(PendingSend& send, int error) {
  if (isDisconnectionError(send.flags, error)) {
    notePeerGone();
  }
  if (error == 0 || isDisconnectionError(send.flags, error)) {
    complete(send.done);
  } else {
    fail(send.done, newOSError(error));
  }
}

void AsyncSocket::notePeerGone() {
  // The requests still unread would each be read, answered and sent into the same error: a
  // client that pipelined thousands and reset would keep the loop busy for seconds.
  m_peerGone = true;
  if (!std::holds_alternative<AcceptWait>(m_read)) {
    releaseBuffer();
  }
  advancePendingRead();
}

Future<void> AsyncSocket::startSend(PendingSend send) {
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

Future<void> AsyncSocket::queueSend(PendingSend send) {
  getGlobalDispatcher().watchSocket(fd());
  send.done = newFuture<void>("send");
  Future<void> done = send.done;
  m_sends.push_back(std::move(send));
  return done;
}

void AsyncSocket::advancePendingSends() {
  while (!m_sends.empty()) {
    // Once the peer is gone, what waits is lost like the send that found it gone.
    int error = m_peerGone ? 0 : trySend(m_sends.front());
    if (error == EAGAIN) {
      return;
    }
    // Out of the queue before it is settled: settling may settle the rest.
    PendingSend done = std::move(m_sends.front());
    m_sends.erase(m_sends.begin());
    settleSend(done, error);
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
  return std::make_shared<AsyncSocket>(std::move(fd));
}

}  // namespace dorvale
