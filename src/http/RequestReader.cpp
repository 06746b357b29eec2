#include "http/RequestReader.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "http/HttpMethod.h"
#include "http/LingeringClose.h"
#include "http/Response.h"

namespace dorvale {
namespace {

constexpr std::string_view emptyLineMarker = "\r\n";

// The names whose values the server itself reads. Other names are stored with no values:
// their names still count towards maxHeaderNames, but what a peer writes after them costs
// nothing while the request is read.
constexpr std::array<std::string_view, 3> namesWithValuesRead = {"connection", "content-length",
                                                                 "expect"};

bool valuesAreRead(std::string_view name) {
  for (std::string_view read : namesWithValuesRead) {
    if (equalsIgnoreCase(name, read)) {
      return true;
    }
  }
  return false;
}

// The line's share of maxHeadBytes.
std::size_t headBytesOf(std::string_view line) {
  return line.size() + 2;
}

// Empties the connection's line buffer and reads the next line into it.
Future<void> readNextLine(AsyncSocket& client, const FutureVar<std::string>& lineFut) {
  mget(lineFut).clear();
  clean(lineFut);
  return client.recvLineInto(lineFut, maxLineLength);
}

// Closes the connection when the task that serves it ends, whichever way it ends.
struct ClosedAtEnd {
  explicit ClosedAtEnd(AsyncSocket& client) : client(client) {}
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
  ~ClosedAtEnd() { client.close(); }

  AsyncSocket& client;
};

// `future` as it is, noting in `waited` when it has not finished: a wait on it gives the loop a
// turn.
template <class T>
Future<T> noteWait(Future<T> future, bool& waited) {
  waited = waited || !finished(future);
  return future;
}

// Whether the answer to a refused request line may go without waiting for it. Usually the
// kernel takes it at once and the next request is read straight away. When it does not, the
// peer is not reading its answers: reading on would queue one more answer per line it sends,
// without bound, so the caller waits for this one first (and a failed send then ends the
// connection like any other).
bool sentAtOnce(const Future<void>& send) {
  return finished(send) && !failed(send);
}

enum class PartOutcome : std::uint8_t { Taken, RefuseMethod, RefuseAtOnce, RefuseAndWait };

// Takes part `index` of the request line into `request`.
PartOutcome takeRequestLinePart(std::size_t index, std::string_view part, Request& request) {
  switch (index) {
    case 0: {
      std::optional<HttpMethod> method = findMethod(part);
      if (!method) {
        return PartOutcome::RefuseMethod;
      }
      request.reqMethod = *method;
      return PartOutcome::Taken;
    }
    case 1:
      parseUri(part, request.url);
      return PartOutcome::Taken;
    case 2: {
      return parseProtocol(part, request.protocol) ? PartOutcome::Taken : PartOutcome::RefuseAtOnce;
    }
    default:
      return PartOutcome::RefuseAndWait;
  }
}

// Splits the request line at every single space (an empty part between two spaces counts) and
// takes the parts in order until one is refused.
PartOutcome takeRequestLine(std::string_view line, Request& request) {
  std::size_t index = 0;
  for (std::size_t begin = 0;; ++index) {
    std::size_t space = line.find(' ', begin);
    std::string_view part =
        line.substr(begin, space == std::string_view::npos ? space : space - begin);
    PartOutcome outcome = takeRequestLinePart(index, part, request);
    if (outcome != PartOutcome::Taken || space == std::string_view::npos) {
      return outcome;
    }
    begin = space + 1;
  }
}

}  // namespace

Future<void> processRequests(std::int64_t maxBody, AsyncSocketRef client, std::string address,
                             std::shared_ptr<const RequestHandler> handler) {
  const RequestHandler& callback = *handler;
  ClosedAtEnd closer{*client};
  Request request;
  request.hostname = std::move(address);
  request.client = client;
  FutureVar<std::string> lineFut = newFutureVar<std::string>("processRequests");
  std::string& line = mget(lineFut);
  bool waited = true;  // whether the loop has had a turn since the last request was answered
  try {
    for (bool firstRequest = true;; firstRequest = false) {
      // 1. A fresh request in the connection's record (releaseGrownStorage empties the headers and
      // the body size); url and protocol stay until replaced.
      if (!firstRequest) {
        releaseGrownStorage(request, line);
        // A request read, answered and sent without a wait gives the loop nothing to do: with
        // pipelined requests in the buffer, this task would otherwise keep it to itself.
        if (!waited) {
          co_await yieldToLoop();
        }
      }
      // A peer that a send found gone reads nothing more: the requests it sent before it went
      // are not read, let alone answered.
      if (client->isClosed() || client->peerGone()) {
        co_return;
      }
      waited = false;

      // 2. The request line, after at most one empty line.
      for (bool firstLine = true;; firstLine = false) {
        co_await noteWait(readNextLine(*client, lineFut), waited);
        if (line.empty()) {
          client->close();
          co_return;
        }
        if (line.size() > maxLineLength) {
          co_await respondError(request, 413, KeepAlive::Close, MethodOfRecord::Stale);
          co_await closeAfterAnswer(client, UnreadInput::Likely);
          co_return;
        }
        if (line != emptyLineMarker || !firstLine) {
          break;
        }
      }

      std::size_t headBytes = headBytesOf(line);

      // 3. Method, target and protocol.
      PartOutcome requestLine = takeRequestLine(line, request);
      if (requestLine == PartOutcome::RefuseMethod || requestLine == PartOutcome::RefuseAtOnce) {
        Future<void> refusal =
            respondError(request, 400, KeepAlive::Keep,
                         requestLine == PartOutcome::RefuseMethod ? MethodOfRecord::Stale
                                                                  : MethodOfRecord::ThisRequest);
        if (!sentAtOnce(refusal)) {
          waited = true;
          co_await refusal;
        }
        continue;
      }
      if (requestLine == PartOutcome::RefuseAndWait) {
        co_await noteWait(respondError(request, 400, KeepAlive::Keep), waited);
        continue;
      }

      // 4. Header lines up to the empty line; a later line of a name replaces an earlier one.
      for (;;) {
        co_await noteWait(readNextLine(*client, lineFut), waited);
        if (line.empty()) {
          client->close();
          co_return;
        }
        if (line.size() > maxLineLength) {
          co_await respondError(request, 413, KeepAlive::Close);
          co_await closeAfterAnswer(client, UnreadInput::Likely);
          co_return;
        }
        if (line == emptyLineMarker) {
          break;
        }
        headBytes += headBytesOf(line);
        if (headBytes > maxHeadBytes) {
          co_await respondError(request, 413, KeepAlive::Close);
          co_await closeAfterAnswer(client, UnreadInput::Likely);
          co_return;
        }
        std::string_view name = headerName(line);
        HeaderValues& values = request.headers.reset(name);
        if (valuesAreRead(name)) {
          appendHeaderValues(line, values);
        }
        if (request.headers.size() > maxHeaderNames) {
          co_await sendStatus(request, "400 Bad Request", KeepAlive::Close);
          co_await closeAfterAnswer(client, UnreadInput::Likely);
          co_return;
        }
      }

      // 5. The expectation of a POST; a failed one is answered, and the request is still served.
      if (request.reqMethod == HttpMethod::HttpPost) {
        if (const HeaderValues* expect = request.headers.find("Expect")) {
          bool canContinue = contains(*expect, "100-continue");
          co_await noteWait(
              sendStatus(client, canContinue ? "100 Continue" : "417 Expectation Failed"), waited);
        }
      }

      // 6. The body, framed by Content-Length alone (Transfer-Encoding means nothing here).
      if (const HeaderValues* lengthValues = request.headers.find("Content-Length")) {
        NaturalParse length =
            lengthValues->empty() ? NaturalParse{} : parseSaturatedNatural(lengthValues->front());
        if (length.consumed == 0) {
          co_await noteWait(
              respond(request, 400, "Bad Request. Invalid Content-Length.", KeepAlive::Keep),
              waited);
          continue;
        }
        if (length.value > maxBody) {
          co_await respondError(request, 413, KeepAlive::Close);
          co_await closeAfterAnswer(client, UnreadInput::Likely);
          co_return;
        }
        // Counted and dropped as it comes: no handler reads a body.
        request.bodySize = static_cast<std::size_t>(length.value);
        std::size_t received = co_await noteWait(client->discard(request.bodySize), waited);
        if (received < request.bodySize) {
          co_await noteWait(
              respond(request, 400, "Bad Request. Content-Length does not match actual.",
                      KeepAlive::Keep),
              waited);
          continue;
        }
      } else if (request.reqMethod == HttpMethod::HttpPost) {
        co_await noteWait(respond(request, 411, "Content-Length required.", KeepAlive::Keep),
                          waited);
        continue;
      }

      // 7. The handler answers; its answer has announced the decision taken below.
      co_await noteWait(callback(request), waited);

      // 8. Keep the connection for another request, or close it.
      if (keepAliveDecision(request.protocol, request.headers) == KeepAlive::Keep) {
        continue;
      }
      co_await closeAfterAnswer(client, UnreadInput::IfAny);
      co_return;
    }
  } catch (const std::exception&) {
    // A failed send or receive, or a handler that failed instead of answering: this
    // connection cannot go on, and nobody else is concerned. It is closed unanswered.
  }
}

}  // namespace dorvale
