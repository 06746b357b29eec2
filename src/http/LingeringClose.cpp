#include "http/LingeringClose.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "core/Dispatcher.h"

namespace dorvale {
namespace {

// Long enough for a peer across a slow network to see the answer and the end of the stream
// and close its side; short enough that a peer which never does holds nothing for long.
constexpr std::int64_t drainNanoseconds = 2'000'000'000;

// The most a peer that keeps taking the answers slowly can stretch the drain to. What it still
// has to take lies in the socket's send buffer, a few MiB at most; 60 s carries that much at
// well under 100 KB/s, and a peer that reads a byte a second holds the connection no longer.
constexpr std::int64_t drainCapNanoseconds = 60'000'000'000;

// What the drain drops in one turn of the loop at most.
constexpr std::size_t drainSlice = 256 * 1024;

// The deadline closes the socket, which settles the drain's read as if the peer had gone. Each
// time it comes, it looks at what the peer has still not acknowledged of the answers: when that
// has shrunk, the peer is still reading them on a slow link, and it gets another period, until
// the cap. It holds the socket weakly: a connection that ended sooner is not kept for the timer.
void armDrainDeadline(std::weak_ptr<AsyncSocket> draining, std::int64_t cap,
                      std::size_t unacknowledged) {
  std::int64_t due = std::min(getMonoTime() + drainNanoseconds, cap);
  getGlobalDispatcher().addTimer(due, [draining = std::move(draining), cap, unacknowledged] {
    AsyncSocketRef socket = draining.lock();
    if (!socket || socket->isClosed()) {
      return;
    }
    std::size_t left = socket->unacknowledgedOutput();
    if (left < unacknowledged && getMonoTime() < cap) {
      armDrainDeadline(draining, cap, left);
    } else {
      socket->close();
    }
  });
}

// The lingering part of closeAfterAnswer: ends the sending direction, drains, closes.
Future<void> drainThenClose(AsyncSocketRef client) {
  client->shutdownSend();
  armDrainDeadline(client, getMonoTime() + drainCapNanoseconds, client->unacknowledgedOutput());
  // No count of bytes ends the drain: a client that pipelined a large request before the
  // refused one may still be reading its answer and writing on, and must get both whole.
  // Whatever comes goes through the receive buffer and is dropped, a slice at a time: a peer
  // that writes as fast as it is read would otherwise keep the loop, and the deadline, from
  // ever having their turn.
  while (!client->isClosed()) {
    Future<std::size_t> slice = client->discard(drainSlice);
    bool atOnce = finished(slice);
    if (co_await std::move(slice) < drainSlice) {
      break;  // the end of the stream, a reset, or the deadline
    }
    if (atOnce) {
      co_await yieldToLoop();
    }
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
