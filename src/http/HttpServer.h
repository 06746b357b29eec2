#pragma once

// The HTTP server: a listening socket, an accept loop without end, and one task per
// connection that reads a request, lets the handler answer it and keeps the connection for
// the next one while the keep-alive rules allow.

#include <cstdint>
#include <memory>
#include <string>

#include "core/AsyncSocket.h"
#include "core/Future.h"
#include "http/Request.h"
#include "http/WaitingConnections.h"

namespace dorvale {

enum class ReuseAddr : bool { No, Yes };
enum class ReusePort : bool { No, Yes };

struct AsyncHttpServer {
  AsyncSocketRef socket;  // set by serve
  ReuseAddr reuseAddr = ReuseAddr::Yes;
  ReusePort reusePort = ReusePort::No;
  std::int64_t maxBody = 0;  // largest declared request body that is read, in bytes
  // Whether each request carries its peer's address (Request::hostname), for a handler that
  // reads it; without, the hostname stays empty.
  PeerAddress peerAddresses = PeerAddress::Wanted;
  // The connections that wait on their peers, of which the longest waiting are ended when the
  // loop is short of descriptors and a new connection waits (serve).
  std::shared_ptr<WaitingConnections> waiting = std::make_shared<WaitingConnections>();
};
using AsyncHttpServerRef = std::shared_ptr<AsyncHttpServer>;

AsyncHttpServerRef newAsyncHttpServer(ReuseAddr reuseAddr, ReusePort reusePort,
                                      std::int64_t maxBody);

// Creates the listening socket, sets the reuse options, binds to `address` ("" for every IPv4
// interface) and `port` (0: the kernel picks one; getLocalAddr of server->socket->fd() tells which)
// and listens, all before its first wait; then accepts for ever and serves every connection with
// `callback`. Never completes; fails when the socket cannot be set up or an accept fails for
// a reason other than a vanished peer or a shortage of descriptors or memory (which pause
// accepting for 100 ms). While the descriptors left would not serve the answers of the
// connections it has (AsyncSocket.h), a new connection is taken only in place of one that
// waits on its peer: the longest waiting of server->waiting is ended for it. With none such,
// accepting waits. Nothing is ended while descriptors are plentiful. Start it with
// asyncCheck. The program must ignore SIGPIPE, which a file range sent to a peer that has gone
// raises (sendfile(2) takes no MSG_NOSIGNAL).
Future<void> serve(AsyncHttpServerRef server, std::uint16_t port, RequestHandler callback,
                   std::string address = "");

// The task of one connection, started by serve and never waited for. It ends with the
// connection closed, also when a request or the handler fails: such a failure concerns this
// connection alone and is not reported.
Future<void> processClient(AsyncHttpServerRef server, AsyncSocketRef client, std::string address,
                           std::shared_ptr<const RequestHandler> callback);

}  // namespace dorvale
