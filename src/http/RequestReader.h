#pragma once

// Serving the requests of a connection one after the other, each in the same steps: the head
// (request line and header lines), the body (after the expectation answer), the refusal of a
// request that breaks a rule, with its fixed answer, or else the handler's answer, and the
// decision whether the connection serves another request, taken once and announced by that
// answer. Refused requests never reach the handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/AsyncSocket.h"
#include "core/Future.h"
#include "http/HttpHeaders.h"
#include "http/KeepAlive.h"
#include "http/Request.h"
#include "http/RequestParse.h"
#include "http/WaitingConnections.h"

namespace dorvale {

// Longest request line or header line, its line end not counted.
constexpr std::size_t maxLineLength = 8192;
// Most distinct header names one request may carry.
constexpr std::size_t maxHeaderNames = 10000;
// Most bytes of a request's head: its request line and header lines together, each counted
// with two bytes for its line end. Far above the heads that the limits above are there for
// (10000 short names, or 20000 repeats of one name, come to some 170 KB at most), far below
// what they alone would let a peer make a connection hold: 80 MB of 10000 long names, and no
// bound at all for one name repeated.
constexpr std::size_t maxHeadBytes = 512 * 1024;

// The task of one connection: reads and answers the requests of `client` one after the other,
// each into one record and through one line buffer kept for the connection, until the
// keep-alive rules or the peer end it. One task for the whole connection, so that a request
// costs no frame of its own. A request read, answered and sent without a wait is followed by a
// turn of the loop before the next one, so that pipelined requests cannot keep the loop to one
// connection. Ends with the connection closed, also when a send or receive fails for another
// reason than a vanished peer or `handler` fails: such a failure concerns this connection alone.
// An OSError or IOError (the socket, or a file the handler could not read) ends it silently;
// any other error is a defect of the program and is reported on standard error in one line
// ("Error: connection from <address> closed: " and formatOneLineReport). A send that finds the
// peer gone ends it once that request is done: no later request of the connection is read.
// While it waits on its peer (for a request, or the rest of one), the connection is in `waiting`,
// which may end it. Takes its arguments by value: nobody waits for it.
Future<void> processRequests(std::int64_t maxBody, std::shared_ptr<WaitingConnections> waiting,
                             AsyncSocketRef client, std::string address,
                             std::shared_ptr<const RequestHandler> handler);

}  // namespace dorvale
