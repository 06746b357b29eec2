#include "http/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "core/Errors.h"
#include "core/HeapRelease.h"
#include "http/RequestReader.h"

namespace dorvale {
namespace {

// How long accepting rests when the process or the system is out of descriptors or memory:
// long enough for open connections to end, short enough that nobody notices a stall.
constexpr int acceptPauseMilliseconds = 100;

// Connections accepted in a row before accepting steps behind the sockets that are ready: a
// full backlog is then taken in batches, and every connection already open that has something
// to say (a request, its peer's close) is heard between two of them. Giving the loop a single
// turn would not do: a turn hands out one event, so closes would wait behind ever more
// connections, each holding its descriptor.
constexpr int acceptBatch = 32;

// An accept that finds no connection, or whose backend cannot start one now, waits inside the
// socket and never ends here.
bool isResourceShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// The connection just taken went into the descriptors kept for answers, as the loop lets an
// accept do while some connection waits on its peer: as many of those go as it took.
void giveBackReserve(WaitingConnections& waiting) {
  if (std::size_t over = getGlobalDispatcher().descriptorReserve().overBudget(); over > 0) {
    waiting.endLongestWaiting(over);
  }
}

}  // namespace

AsyncHttpServerRef newAsyncHttpServer(ReuseAddr reuseAddr, ReusePort reusePort,
                                      std::int64_t maxBody) {
  auto server = std::make_shared<AsyncHttpServer>();
  server->reuseAddr = reuseAddr;
  server->reusePort = reusePort;
  server->maxBody = maxBody;
  return server;
}

Future<void> serve(AsyncHttpServerRef server, std::uint16_t port, RequestHandler callback,
                   std::string address) {
  server->socket = newAsyncSocket();
  if (server->reuseAddr == ReuseAddr::Yes) {
    server->socket->setSockOpt(SO_REUSEADDR, true);
  }
  if (server->reusePort == ReusePort::Yes) {
    server->socket->setSockOpt(SO_REUSEPORT, true);
  }
  // Without TCP_NODELAY, an answer written while an earlier one is still unacknowledged (the
  // next of pipelined requests, the final answer after an interim 100 or 417) waits for the
  // peer's delayed acknowledgement: 40 ms on Linux. Linux gives every accepted socket the
  // listening socket's options, so one call here serves every connection.
  server->socket->setSockOpt(TCP_NODELAY, true, IPPROTO_TCP);
  server->socket->bindAddr(port, address);
  server->socket->listen(SOMAXCONN);

  // Shared by every connection task, so that a handler holding much state is never copied.
  auto handler = std::make_shared<const RequestHandler>(std::move(callback));
  getGlobalDispatcher().descriptorReserve().setRoomMaker(
      [waiting = server->waiting] { return !waiting->empty(); });
  // What a burst freed goes back to the system at the loop's quiet moments.
  getGlobalDispatcher().observeTurns([release = HeapRelease()](bool worked, bool quiet) mutable {
    release.afterTurn(worked, quiet);
  });
  int acceptedInARow = 0;
  for (;;) {
    bool shortOfResources = false;
    try {
      Future<AcceptResult> next = server->socket->acceptAddr(server->peerAddresses);
      if (!finished(next)) {
        acceptedInARow = 0;  // the loop has had its turn while this accept waited
      }
      AcceptResult accepted = co_await std::move(next);
      giveBackReserve(*server->waiting);
      processClient(server, std::move(accepted.client), std::move(accepted.address), handler);
    } catch (const OSError& error) {
      if (!isResourceShortage(error.errorCode)) {
        throw;
      }
      // Out of descriptors after all (the other loops', the files of answers): one that waits
      // on its peer makes room at once.
      bool outOfDescriptors = error.errorCode == EMFILE || error.errorCode == ENFILE;
      shortOfResources = !outOfDescriptors || server->waiting->endLongestWaiting(1) == 0;
    }
    if (shortOfResources) {
      // The waiting connections stay in the kernel's backlog until then.
      co_await sleepAsync(acceptPauseMilliseconds);
    } else if (++acceptedInARow == acceptBatch) {
      acceptedInARow = 0;
      co_await yieldToReadySockets();
    }
  }
}

Future<void> processClient(AsyncHttpServerRef server, AsyncSocketRef client, std::string address,
                           std::shared_ptr<const RequestHandler> callback) {
  // The reader's task is the connection's: one frame, not one for this and one for it.
  return processRequests(server->maxBody, server->waiting, std::move(client), std::move(address),
                         std::move(callback));
}

}  // namespace dorvale
