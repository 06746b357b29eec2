#pragma once

// The home of a connection: its requests served one after the other, each in the same steps:
// the head (HeadReading, over the received bytes in place), the body (after the expectation
// answer), the refusal of a request that breaks a rule, with its fixed answer, or else the
// handler's answer, the decision whether the connection serves another request, taken once and
// announced by that answer, and at the end the lingering close. Refused requests never reach
// the handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/AsyncSocket.h"
#include "core/Future.h"
#include "http/HttpHeaders.h"
#include "http/KeepAlive.h"
#include "http/Request.h"
#include "http/WaitingConnections.h"

namespace dorvale {

// The task of one connection: reads and answers the requests of `client` one after the other,
// each into one record, until the
// keep-alive rules or the peer end it. One task for the whole connection, so that a request
// costs no frame of its own. A request read, answered and sent without a wait is followed by a
// turn of the loop before the next one, so that pipelined requests cannot keep the loop to one
// connection. Ends with the connection closed, also when a send or receive fails for another
// reason than a vanished peer or `handler` fails: such a failure concerns this connection alone.
// An OSError (the socket, or a file the handler could not read) ends it silently;
// any other error is a defect of the program and is reported on standard error in one line
// ("Error: connection from <address> closed: " and formatOneLineReport). A send that finds the
// peer gone ends it once that request is done: no later request of the connection is read.
// While it waits on its peer (for a request, or the rest of one), the connection is in `waiting`,
// which may end it. Takes its arguments by value: nobody waits for it.
Future<void> processRequests(std::int64_t maxBody, std::shared_ptr<WaitingConnections> waiting,
                             AsyncSocketRef client, std::string address,
                             std::shared_ptr<const RequestHandler> handler);

}  // namespace dorvale
