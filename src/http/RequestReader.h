#pragma once

// Reading one request off a connection: the request line, the header lines, the expectation
// answer, the body, the handler, and the decision whether the connection serves another
// request. Refused requests get their fixed answers here and never reach the handler.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/AsyncSocket.h"
#include "core/Future.h"
#include "http/HttpHeaders.h"
#include "http/KeepAlive.h"
#include "http/Request.h"
#include "http/RequestParse.h"

namespace dorvale {

// Longest request line or header line, its line end not counted.
constexpr std::size_t maxLineLength = 8192;
// Most distinct header names one request may carry.
constexpr std::size_t maxHeaderNames = 10000;

// Reads and answers the requests of `client` one after the other, each into `request` (the
// connection's record, reused) through `lineFut` (the connection's line buffer), until the
// keep-alive rules or the peer end the connection; completes once it is closed. One task for
// the whole connection, so that a request costs no frame of its own. A request read, answered
// and sent without a wait is followed by a turn of the loop before the next one, so that
// pipelined requests cannot keep the loop to one connection. Takes its arguments by reference:
// the caller waits for it in the same statement. Send and receive failures other than a
// vanished peer, and failures of `callback`, fail the Future; the socket may then be open still.
Future<void> processRequests(std::int64_t maxBody, Request& request, const AsyncSocketRef& client,
                             const std::string& address, const FutureVar<std::string>& lineFut,
                             const RequestHandler& callback);

}  // namespace dorvale
