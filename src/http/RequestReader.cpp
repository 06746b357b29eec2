#include "http/RequestReader.h"

#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/Errors.h"
#include "http/HttpCode.h"
#include "http/HttpMethod.h"
#include "http/LingeringClose.h"
#include "http/Response.h"

namespace dorvale {
namespace {

constexpr std::string_view emptyLineMarker = "\r\n";

// The names whose values the server itself reads. Other names are only counted, towards
// maxHeaderNames: neither they nor what a peer writes after them are kept while the request
// is read.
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

// The same for a wait on the peer, during which the connection takes its `place` among those
// waiting for `wait` (the task leaves it once the wait is over).
template <class T>
Future<T> noteWaitOnPeer(Future<T> future, bool& waited, WaitingConnections::Place& place,
                         WaitingConnections::Wait wait) {
  if (!finished(future)) {
    waited = true;
    place.join(wait);
  }
  return future;
}

// A request refused before it reaches the handler: its fixed answer, and what the connection
// does after it, whatever the request asked for.
struct Refusal {
  enum class Form : std::uint8_t { Error, Text, StatusOnly };

  Form form;
  HttpCode code;
  std::string_view text;  // the content of a Text answer, the status of a StatusOnly one
  KeepAlive after;
  MethodOfRecord method = MethodOfRecord::ThisRequest;
};

using Form = Refusal::Form;

// A request line too long to be taken apart: its method is not known.
constexpr Refusal requestLineTooLong{Form::Error, 413, {}, KeepAlive::Close, MethodOfRecord::Stale};
// A header line too long, or a head past its byte budget.
constexpr Refusal headTooLarge{Form::Error, 413, {}, KeepAlive::Close};
constexpr Refusal tooManyNames{Form::StatusOnly, 400, "400 Bad Request", KeepAlive::Close};
// A refused request line closes the connection after its answer (RFC 9112 section 2.2): the
// lines after it were never meant as requests, and each would otherwise get an answer of its
// own. The record still holds the previous request's method.
constexpr Refusal unknownMethod{Form::Error, 400, {}, KeepAlive::Close, MethodOfRecord::Stale};
constexpr Refusal badRequestLine{Form::Error, 400, {}, KeepAlive::Close};
// A head whose body length cannot be known for sure: whatever follows it may be body, so the
// connection is closed rather than read on for requests.
constexpr Refusal invalidLength{Form::Text, 400, "Bad Request. Invalid Content-Length.",
                                KeepAlive::Close};
constexpr Refusal blankBeforeColon{Form::Error, 400, {}, KeepAlive::Close};
// No transfer coding is read here, so a chunked body would otherwise be taken for requests. A
// 400, as RFC 9112 section 6.3 asks where a body's length cannot be determined, rather than a
// 501: that page is the application's, and the reader refuses before any handler sees a request.
constexpr Refusal transferCoding{Form::Error, 400, {}, KeepAlive::Close};
constexpr Refusal bodyTooLarge{Form::Error, 413, {}, KeepAlive::Close};
constexpr Refusal bodyCutShort{
    Form::Text, 400, "Bad Request. Content-Length does not match actual.", KeepAlive::Keep};
constexpr Refusal lengthRequired{Form::Text, 411, "Content-Length required.", KeepAlive::Keep};

// The refusal's fixed answer; the request line may have been refused before its method, which the
// answer then does not look at.
Future<void> answer(const Request& request, const Refusal& refusal) {
  switch (refusal.form) {
    case Form::Error:
      return respondError(request, refusal.code, refusal.after, refusal.method);
    case Form::Text:
      return respond(request, refusal.code, refusal.text, refusal.after);
    case Form::StatusOnly:
      break;
  }
  return sendStatus(request, refusal.text, refusal.after);
}

// Takes part `index` of the request line into `request`; the refusal of a part that is none.
const Refusal* takeRequestLinePart(std::size_t index, std::string_view part, Request& request) {
  switch (index) {
    case 0: {
      std::optional<HttpMethod> method = findMethod(part);
      if (!method) {
        return &unknownMethod;
      }
      request.reqMethod = *method;
      return nullptr;
    }
    case 1:
      parseUri(part, request.url);
      return nullptr;
    case 2:
      return parseProtocol(part, request.protocol) ? nullptr : &badRequestLine;
    default:
      return &badRequestLine;
  }
}

// Splits the request line at every single space (an empty part between two spaces counts) and
// takes the parts in order until one is refused.
const Refusal* takeRequestLine(std::string_view line, Request& request) {
  std::size_t index = 0;
  for (std::size_t begin = 0;; ++index) {
    std::size_t space = line.find(' ', begin);
    std::string_view part =
        line.substr(begin, space == std::string_view::npos ? space : space - begin);
    const Refusal* refusal = takeRequestLinePart(index, part, request);
    if (refusal != nullptr || space == std::string_view::npos) {
      return refusal;
    }
    begin = space + 1;
  }
}

// The head of one request, taken in line by line as the task reads them: at most one empty
// line, the request line, the header lines up to the empty line. A later line of a name
// replaces an earlier one.
class HeadReading {
 public:
  enum class Step : std::uint8_t { More, Done, Refused };

  explicit HeadReading(Request& request) : m_request(request) {}

  Step take(std::string_view line) {
    if (m_phase != Phase::HeaderLines) {
      return takeFirstLine(line);
    }
    if (line.size() > maxLineLength) {
      return refuse(headTooLarge);
    }
    if (line == emptyLineMarker) {
      return Step::Done;
    }
    m_headBytes += headBytesOf(line);
    if (m_headBytes > maxHeadBytes) {
      return refuse(headTooLarge);
    }
    if (hasBlankBeforeColon(line)) {
      return refuse(blankBeforeColon);
    }
    std::string_view name = headerName(line);
    if (equalsIgnoreCase(name, "transfer-encoding")) {
      return refuse(transferCoding);
    }
    if (equalsIgnoreCase(name, "content-length") && !takeContentLength(line)) {
      return refuse(invalidLength);
    }
    if (valuesAreRead(name)) {
      appendHeaderValues(line, m_request.headers.reset(name));
    } else {
      // Only counted: an entry of its own for each of thousands of names would make the
      // connection hold some fifteen times the bytes the peer sent.
      m_request.headers.countName(name);
    }
    return m_request.headers.size() > maxHeaderNames ? refuse(tooManyNames) : Step::More;
  }

  // Why the head was refused, once `take` has said so.
  const Refusal& refusal() const { return *m_refusal; }

  // The body length that the head's Content-Length lines agree on, if it has any.
  std::optional<std::int64_t> contentLength() const { return m_contentLength; }

 private:
  enum class Phase : std::uint8_t { FirstLine, AfterEmptyLine, HeaderLines };

  Step takeFirstLine(std::string_view line) {
    if (line.size() > maxLineLength) {
      return refuse(requestLineTooLong);
    }
    if (line == emptyLineMarker && m_phase == Phase::FirstLine) {
      m_phase = Phase::AfterEmptyLine;
      return Step::More;
    }
    m_phase = Phase::HeaderLines;
    m_headBytes = headBytesOf(line);
    const Refusal* refusal = takeRequestLine(line, m_request);
    return refusal != nullptr ? refuse(*refusal) : Step::More;
  }

  // Several lines count as one only when they declare the same length.
  bool takeContentLength(std::string_view line) {
    std::optional<std::int64_t> length = parseContentLength(headerValueText(line));
    if (!length || (m_contentLength && *m_contentLength != *length)) {
      return false;
    }
    m_contentLength = length;
    return true;
  }

  Step refuse(const Refusal& refusal) {
    m_refusal = &refusal;
    return Step::Refused;
  }

  Request& m_request;
  Phase m_phase = Phase::FirstLine;
  std::size_t m_headBytes = 0;
  std::optional<std::int64_t> m_contentLength;
  const Refusal* m_refusal = nullptr;
};

// The interim answer that the expectation of a POST gets before its body is read, if any; a
// failed expectation is answered, and the request is still served.
std::string_view expectationAnswer(const Request& request) {
  if (request.reqMethod != HttpMethod::HttpPost) {
    return {};
  }
  const HeaderValues* expect = request.headers.find("Expect");
  if (expect == nullptr) {
    return {};
  }
  return contains(*expect, "100-continue") ? "100 Continue" : "417 Expectation Failed";
}

// Takes the body length that the head declared, `length` (a head with Transfer-Encoding or an
// invalid length has been refused already), into `request.bodySize`; the refusal of a length that
// is missing where it is needed, or more than `maxBody`.
const Refusal* takeBodyLength(Request& request, std::optional<std::int64_t> length,
                              std::int64_t maxBody) {
  if (!length) {
    return request.reqMethod == HttpMethod::HttpPost ? &lengthRequired : nullptr;
  }
  if (*length > maxBody) {
    return &bodyTooLarge;
  }
  request.bodySize = static_cast<std::size_t>(*length);
  return nullptr;
}

// The line that a defect of the program leaves on standard error when it ends a connection.
std::string defectLine(std::string_view address, std::exception_ptr error) {
  std::string line = "Error: connection from ";
  line += address;
  line += " closed: ";
  line += formatOneLineReport(errorRecordOf(std::move(error)));
  line += '\n';
  return line;
}

}  // namespace

Future<void> processRequests(std::int64_t maxBody, std::shared_ptr<WaitingConnections> waiting,
                             AsyncSocketRef client, std::string address,
                             std::shared_ptr<const RequestHandler> handler) {
  using Wait = WaitingConnections::Wait;
  const RequestHandler& callback = *handler;
  ClosedAtEnd closer{*client};
  WaitingConnections::Place place(*waiting, *client);
  Request request;
  request.hostname = std::move(address);
  request.client = client;
  FutureVar<std::string> lineFut = newFutureVar<std::string>("processRequests");
  std::string& line = mget(lineFut);
  bool waited = true;  // whether the loop has had a turn since the last request was answered
  try {
    for (bool firstRequest = true;; firstRequest = false) {
      // A fresh request in the connection's record (releaseGrownStorage empties the headers and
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

      // 1. The head. A peer that ends its stream before it is whole has gone: nothing to answer.
      HeadReading head(request);
      HeadReading::Step step = HeadReading::Step::More;
      for (Wait wait = Wait::NextRequest; step == HeadReading::Step::More;
           wait = Wait::RestOfRequest) {
        co_await noteWaitOnPeer(readNextLine(*client, lineFut), waited, place, wait);
        place.leave();
        if (line.empty()) {
          client->close();
          co_return;
        }
        step = head.take(line);
      }
      const Refusal* refusal = step == HeadReading::Step::Refused ? &head.refusal() : nullptr;

      // 2. The body, after the answer to an expectation: counted and dropped as it comes, since
      // no handler reads one.
      if (refusal == nullptr) {
        if (std::string_view interim = expectationAnswer(request); !interim.empty()) {
          co_await noteWait(sendStatus(client, interim), waited);
        }
        refusal = takeBodyLength(request, head.contentLength(), maxBody);
        if (refusal == nullptr && request.bodySize > 0) {
          std::size_t received = co_await noteWaitOnPeer(client->discard(request.bodySize), waited,
                                                         place, Wait::RestOfRequest);
          place.leave();
          if (received < request.bodySize) {
            refusal = &bodyCutShort;
          }
        }
      }

      // 3. The refusal: its fixed answer, then the next request or the close. The answer is
      // waited for only when the kernel did not take it at once: the peer is then not reading
      // its answers, and reading on would queue one more answer per line it sends.
      if (refusal != nullptr) {
        if (refusal->after != KeepAlive::Keep) {
          client->markClosing();
        }
        co_await noteWait(answer(request, *refusal), waited);
        if (refusal->after == KeepAlive::Keep) {
          continue;
        }
        co_await closeAfterAnswer(client, UnreadInput::Likely);
        co_return;
      }

      // 4. The decision to keep the connection, taken once: the answer announces it from the
      // record, and it is done once the answer has gone.
      request.keepAlive = keepAliveDecision(request.protocol, request.headers);
      if (request.keepAlive != KeepAlive::Keep) {
        client->markClosing();
      }

      // 5. The answer.
      co_await noteWait(callback(request), waited);
      if (request.keepAlive != KeepAlive::Keep) {
        co_await closeAfterAnswer(client, UnreadInput::IfAny);
        co_return;
      }
    }
  } catch (const OSError&) {
    // A send or receive failed, or the handler met a file that the system would not let it
    // read: this connection cannot go on, and nobody else is concerned. It is closed unanswered.
  } catch (const IOError&) {
    // A file that could not be read, as above.
  } catch (...) {
    // A defect of the program: it still ends this connection alone, but it must not go unseen.
    // The address is asked for now where the server did not take it with the connection.
    std::string address = request.hostname.empty() ? client->peerAddress() : request.hostname;
    showErrorMessage(defectLine(address, std::current_exception()));
  }
}

}  // namespace dorvale
