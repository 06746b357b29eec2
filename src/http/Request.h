#pragma once

// One HTTP request as the handler sees it, and the handler's shape.

#include <cstddef>
#include <functional>
#include <string>

#include "core/AsyncSocket.h"
#include "core/Future.h"
#include "http/HttpHeaders.h"
#include "http/HttpMethod.h"
#include "http/KeepAlive.h"
#include "http/RequestParse.h"

namespace dorvale {

// Filled by the request reader for every request of a connection; the same record serves
// each request of the connection in turn.
struct Request {
  AsyncSocketRef client;  // the connection; answers are written to it
  HttpMethod reqMethod = HttpMethod::HttpHead;
  // The names the server itself reads (Connection, Content-Length, Expect), lower-cased, with
  // their values; every other name only counted in the table's size. A handle on the
  // connection's one table.
  HttpHeaders headers;
  Protocol protocol;
  Uri url;
  std::string hostname;  // the peer's dotted-decimal IPv4 address, where the server takes it
  // The length of the body, whose bytes are read and dropped as they arrive: no handler of this
  // server reads one, and holding it would let a peer choose what a connection costs.
  std::size_t bodySize = 0;
  // What the connection does after the handler's answer: decided once the head is read (from
  // `protocol` and the Connection header), announced by that answer, and then done.
  KeepAlive keepAlive = KeepAlive::Close;
};

// The request handler: answers one request (normally with `respond`) and completes when it
// has done so. The server waits for it before it reads the connection's next request; the
// request stays unchanged and alive until then. An error it fails with closes the connection
// without an answer. The handler owns whatever it needs beyond the request (for the
// application, its settings), in the callable itself.
using RequestHandler = std::function<Future<void>(const Request&)>;

// Gives back the storage that one request grew past what an ordinary request needs: a header
// table of long lists, the connection's buffer for a line that two receives cut in two
// (`spill`, see HeadLines) once it held a long one. A connection that waits for its next request
// then costs little whatever its largest request was, and ordinary requests keep their storage, so
// the next one allocates nothing for it. The request's headers are emptied and its body size set to
// 0. Called by the connection loop after every request whose connection it keeps.
void releaseGrownStorage(Request& request, std::string& spill);

}  // namespace dorvale
