#include "http/LingeringClose.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/Dispatcher.h"

namespace dorvale {
namespace {

// Enough for the rest of a refused request line, a refused header block or a few pipelined
// requests, and more than a client writes before it turns to read; a peer that sends on
// beyond it is not reading and gets the reset.
constexpr std::size_t maxDrainedBytes = 256 * 1024;

// Long enough for a peer across a slow network to see the answer and the end of the stream
// and close its side; short enough that a peer which never does holds nothing for long.
constexpr std::int64_t drainNanoseconds = 2'000'000'000;

// The lingering part of closeAfterAnswer: ends the sending direction, drains, closes.
Future<void> drainThenClose(AsyncSocketRef client) {
  client->shutdownSend();
  // The deadline closes the socket, which settles the read below as if the peer had gone. It
  // holds the socket weakly: a connection that ended sooner is not kept for the timer.
  std::weak_ptr<AsyncSocket> draining = client;
  getGlobalDispatcher().addTimer(getMonoTime() + drainNanoseconds, [draining] {
    if (AsyncSocketRef socket = draining.lock()) {
      socket->close();
    }
  });
  std::size_t drained = 0;
  while (!client->isClosed() && drained < maxDrainedBytes) {
    std::string chunk = co_await client->recv(AsyncSocket::bufferSize);
    if (chunk.size() < AsyncSocket::bufferSize) {
      break;  // the end of the stream, a reset, or the deadline
    }
    drained += chunk.size();
  }
  client->close();
}

}  // namespace

// A plain function in front of the task: the usual end of a connection, with nothing unread,
// closes at once and costs no frame.
Future<void> closeAfterAnswer(AsyncSocketRef client, UnreadInput input) {
  if (client->isClosed()) {
    return completedFuture();
  }
  if (input == UnreadInput::IfAny && !client->hasUnreadInput()) {
    client->close();
    return completedFuture();
  }
  return drainThenClose(std::move(client));
}

}  // namespace dorvale
