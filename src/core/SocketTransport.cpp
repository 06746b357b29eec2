/*
 * The half that both backends share: it receives into a pooled buffer, gives the kernel as much of
 * a send as it takes, and finishes the Futures of sends. trySend records its progress inside the
 * PendingSend, so a send that stopped partway goes on from there when it is tried again. Its
 * return code decides what follows: the settle methods finish the Future, while EAGAIN and
 * EINPROGRESS leave the send unfinished. When to try again is left to the derived transport,
 * through onTurn and its own waiting.
 */
#include "core/SocketTransport.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/BlockPool.h"
#include "core/Dispatcher.h"
#include "core/Errors.h"

namespace dorvale {

// The owning pointer and the view of it are reset together, so m_input never points into a block
// that has gone back to the pool.
void SocketTransport::releaseBuffer() {
  m_ownBuffer.reset();
  m_input = ReceiveBuffer{};
}

void SocketTransport::completeSends() {
  // The queue is emptied before the first Future completes, so whatever a completion sets off
  // finds no send waiting and cannot change the list being walked.
  decltype(m_sends) sends = std::exchange(m_sends, {});
  for (PendingSend& send : sends) {
    complete(send.done);
  }
}

void SocketTransport::GiveBackBuffer::operator()(char* buffer) const noexcept {
  giveBackBlock(buffer, ReceiveBuffer::size);
}

void SocketTransport::allocateBuffer() {
  m_ownBuffer.reset(static_cast<char*>(takeBlock(ReceiveBuffer::size)));
  m_input.bytes = m_ownBuffer.get();
}

FillOutcome SocketTransport::receiveNow() {
  if (m_input.bytes == nullptr) {
    allocateBuffer();
  }
  IoResult received = receiveSome(fd(), m_input.bytes, ReceiveBuffer::size);
  if (!received.failed() && received.bytes > 0) {
    // The new bytes overwrite the buffer from its start, so everything in it must have been taken
    // before.
    m_input.next = 0;
    m_input.end = received.bytes;
    return {Fill::Filled, nullptr};
  }
  releaseBuffer();
  if (received.wouldBlock()) {
    return {Fill::WouldBlock, nullptr};
  }
  // Zero bytes without an error is the peer's orderly close; a disconnection error ends the stream
  // in the same way.
  if (!received.failed() || isDisconnectionError(received.error)) {
    return {Fill::PeerGone, nullptr};
  }
  return {Fill::Failed, std::make_exception_ptr(newOSError(received.error))};
}

int SocketTransport::trySend(PendingSend& send) {
  while (send.sent < send.data.size()) {
    MoreFollows more = send.fileRemaining > 0 ? MoreFollows::Yes : MoreFollows::No;
    IoResult result = sendSome(fd(), std::string_view(send.data).substr(send.sent), more);
    if (result.failed()) {
      // EWOULDBLOCK is folded into EAGAIN, so callers compare with one code only.
      return result.wouldBlock() ? EAGAIN : result.error;
    }
    send.sent += result.bytes;
  }
  std::size_t allowance = fileBytesPerTurn;
  while (send.fileRemaining > 0) {
    // Checked only while bytes remain: a range that ends exactly with the allowance returns 0 and
    // awaits no turn.
    if (allowance == 0) {
      awaitTurn();
      return EINPROGRESS;
    }
    // With 600 KiB left and every call taken whole, ten calls of 48 KiB and one cut to 32 KiB use
    // up the turn's 512 KiB. The next turn sends the other 88 KiB as 48 and then 40.
    std::size_t call =
        send.fileRemaining <= fileBytesInOneCall ? send.fileRemaining : fileBytesPerCall;
    std::size_t count = std::min(call, allowance);
    IoResult result = sendFileSome(fd(), send.file.get(), send.fileOffset, count);
    if (result.failed()) {
      return result.wouldBlock() ? EAGAIN : result.error;
    }
    if (result.bytes == 0) {
      return ENODATA;  // the file is shorter than the range
    }
    send.fileOffset += static_cast<off_t>(result.bytes);
    send.fileRemaining -= result.bytes;
    allowance -= result.bytes;
  }
  return 0;
}

void SocketTransport::awaitTurn() {
  m_turnAwaited = true;
  getGlobalDispatcher().callBehindReadinessOf(fd(), [this] {
    // Cleared first, because onTurn may send another piece and await a turn again.
    m_turnAwaited = false;
    onTurn();
  });
}

void SocketTransport::settleSend(const Future<void>& done, int error) {
  if (error == 0) {
    complete(done);
  } else if (isDisconnectionError(error)) {
    notePeerGone();
    complete(done);
  } else {
    fail(done, newOSError(error));
  }
}

void SocketTransport::settleFrontSend(int error) {
  // Out of the queue before it is settled: settling may settle the rest. Only its Future is
  // kept; its text and file go with it.
  Future<void> done = std::move(m_sends.front().done);
  m_sends.erase(m_sends.begin());
  settleSend(done, error);
}

void SocketTransport::notePeerGone() {
  // The requests still unread would each be read, answered and sent into the same error: a
  // client that pipelined thousands and reset would keep the loop busy for seconds.
  m_peerGone = true;
  // The flag is set and the buffer dropped before the owner is told, so its waiting read finds no
  // bytes left to serve.
  releaseBuffer();
  m_owner.onInput();
}

bool SocketTransport::waitsForDescriptor() {
  Dispatcher& loop = getGlobalDispatcher();
  if (loop.descriptorReserve().spare() > 0 || loop.descriptorReserve().canMakeRoom()) {
    return false;
  }
  // The connections stay in the kernel's backlog meanwhile.
  loop.wakeWhenDescriptorFreed(fd());
  return true;
}

Future<void> SocketTransport::enqueueSend(PendingSend&& send) {
  send.done = newFuture<void>("send");
  // Copied before the move below takes the Future into the queue.
  Future<void> done = send.done;
  m_sends.push_back(std::move(send));
  return done;
}

bool SocketTransport::sendNow(PendingSend& send, Future<void>& done) {
  int error = trySend(send);
  // After EINPROGRESS a turn is already booked, so the caller has to queue the rest before that
  // turn comes.
  if (error == EAGAIN || error == EINPROGRESS) {
    return false;
  }
  if (error == 0) {
    done = completedFuture();
  } else {
    done = newFuture<void>("send");
    settleSend(done, error);
  }
  return true;
}

bool SocketTransport::sendNow(std::string_view head, std::string_view body, Future<void>& done,
                              std::string& rest) {
  // One system call, and only what the kernel does not take at once is copied.
  IoResult result = sendSomeOfTwo(fd(), head, body);
  if (!result.failed() && result.bytes == head.size() + body.size()) {
    done = completedFuture();
    return true;
  }
  if (result.failed() && !result.wouldBlock()) {
    done = newFuture<void>("send");
    settleSend(done, result.error);
    return true;
  }
  std::size_t sent = result.bytes;
  // For a head of 100 bytes and a body of 50: after 30 sent, `rest` gets 70 and 50 bytes; after
  // 120, the last 30 of the body. The first case appends, so `rest` should come in empty.
  if (sent < head.size()) {
    appendJoined(rest, head.substr(sent), body);
  } else {
    rest.assign(body.substr(sent - head.size()));
  }
  return false;
}

void SocketTransport::appendJoined(std::string& text, std::string_view head,
                                   std::string_view body) {
  text.reserve(text.size() + head.size() + body.size());
  text.append(head).append(body);
}

}  // namespace dorvale
