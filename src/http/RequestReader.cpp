#include "http/RequestReader.h"

#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/AsciiText.h"
#include "core/Errors.h"
#include "http/HeadReading.h"
#include "http/HttpCode.h"
#include "http/HttpMethod.h"
#include "http/LingeringClose.h"
#include "http/Response.h"

namespace dorvale {
namespace {

// What the task of one connection holds from request to request. The socket is closed when the
// task ends, whichever way it ends.
struct Connection {
  Connection(WaitingConnections& waiting, AsyncSocketRef socket, std::string address)
      : client(*socket), place(waiting, *socket) {
    request.hostname = std::move(address);
    request.client = std::move(socket);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    place.leave();
    client.close();
  }

  // `future` as it is, noting in `waited` when it has not finished: a wait on it gives the
  // loop a turn.
  template <class T>
  Future<T> noteWait(Future<T> future) {
    waited = waited || !finished(future);
    return future;
  }

  // The same for a wait on the peer, during which the connection takes its `place` among those
  // waiting for `wait` (the task leaves it once the wait is over).
  template <class T>
  Future<T> noteWaitOnPeer(Future<T> future, WaitingConnections::Wait wait) {
    if (!finished(future)) {
      waited = true;
      place.join(wait);
    }
    return future;
  }

  // The wait for more bytes of the head: one for the next request until a line of it came,
  // then one for the rest of this request.
  Future<bool> receiveMore(const HeadReading& head) {
    using Wait = WaitingConnections::Wait;
    return noteWaitOnPeer(client.receive(), head.begun() ? Wait::RestOfRequest : Wait::NextRequest);
  }

  // Ends a request: gives back what it grew; whether it took no wait, and so owes the loop a
  // turn before the next (pipelined requests would otherwise keep the loop to this task).
  bool endRequest() {
    releaseGrownStorage(request, spill);
    return !waited;
  }

  // Whether the next request may be read: not once the socket is closed, nor once a send found
  // the peer gone (what it sent before it went is not read).
  bool startRequest() {
    waited = false;
    return !client.isClosed() && !client.peerGone();
  }

  AsyncSocket& client;
  WaitingConnections::Place place;
  Request request;
  std::string spill;   // a line of the head that two receives brought
  bool waited = true;  // whether the loop has had a turn since the last request was answered
};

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

// The fixed answer of each fault of a head, in the order of HeadFault.
constexpr std::array<const Refusal*, 8> refusalsOfHeads = {
    &requestLineTooLong, &headTooLarge,  &tooManyNames,     &unknownMethod,
    &badRequestLine,     &invalidLength, &blankBeforeColon, &transferCoding};
static_assert(static_cast<std::size_t>(HeadFault::HeadFaultTransferCoding) + 1 ==
              refusalsOfHeads.size());

const Refusal& refusalFor(HeadFault fault) {
  return *refusalsOfHeads[static_cast<std::size_t>(fault)];
}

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

// The refusal of a head, if it was refused.
const Refusal* refusalOf(const HeadReading& head) {
  return head.step() == HeadReading::Step::Refused ? &refusalFor(head.fault()) : nullptr;
}

// Whether a request has a body to read, or must have one: a POST.
bool needsBody(const Request& request, const HeadReading& head) {
  return request.reqMethod == HttpMethod::HttpPost || head.contentLength().has_value();
}

// The body of a request whose head declares one or that needs one (a POST), after the answer
// to its expectation: counted and dropped as it comes, since no handler reads one. The refusal
// of a body missing, too large or cut short, if any.
Future<const Refusal*> readBody(Connection& connection, std::optional<std::int64_t> length,
                                std::int64_t maxBody) {
  Request& request = connection.request;
  if (std::string_view interim = expectationAnswer(request); !interim.empty()) {
    co_await connection.noteWait(sendStatus(request.client, interim));
  }
  if (const Refusal* refusal = takeBodyLength(request, length, maxBody)) {
    co_return refusal;
  }
  if (request.bodySize == 0) {
    co_return nullptr;
  }
  std::size_t received = co_await connection.noteWaitOnPeer(
      connection.client.discard(request.bodySize), WaitingConnections::Wait::RestOfRequest);
  connection.place.leave();
  co_return received < request.bodySize ? &bodyCutShort : nullptr;
}

// The decision to keep the connection after the handler's answer, taken once: the answer
// announces it from the record, and it is done once the answer has gone.
KeepAlive decideKeepAlive(Request& request) {
  request.keepAlive = keepAliveDecision(request.protocol, request.headers);
  return request.keepAlive;
}

// A defect of the program ends its connection alone, but must not go unseen: one line on
// standard error. The address is asked for now where the server did not take it with the
// connection.
void reportDefect(const Request& request, std::exception_ptr error) {
  std::string line = "Error: connection from ";
  line += request.hostname.empty() ? request.client->peerAddress() : request.hostname;
  line += " closed: ";
  line += formatOneLineReport(errorRecordOf(std::move(error)));
  line += '\n';
  showErrorMessage(line);
}

}  // namespace

Future<void> processRequests(std::int64_t maxBody, std::shared_ptr<WaitingConnections> waiting,
                             AsyncSocketRef client, std::string address,
                             std::shared_ptr<const RequestHandler> handler) {
  Connection connection(*waiting, std::move(client), std::move(address));
  AsyncSocket& socket = connection.client;
  Request& request = connection.request;
  try {
    for (bool firstRequest = true;; firstRequest = false) {
      // 0. Between two requests.
      if (!firstRequest && connection.endRequest()) {
        co_await yieldToLoop();
      }
      if (!connection.startRequest()) {
        co_return;
      }

      // 1. The head, in one pass over the bytes as they come. A peer that ends its stream
      // before it is whole has gone: nothing to answer.
      HeadReading head(request, connection.spill);
      while (head.step() == HeadReading::Step::More) {
        if (socket.received().empty()) {
          bool more = co_await connection.receiveMore(head);
          connection.place.leave();
          if (!more) {
            co_return;
          }
        }
        socket.consume(head.take(socket.received()));
      }
      const Refusal* refusal = refusalOf(head);

      // 2. The body, where there is one or must be.
      if (refusal == nullptr && needsBody(request, head)) {
        Future<const Refusal*> body = readBody(connection, head.contentLength(), maxBody);
        refusal = co_await std::move(body);
      }

      // 3. The answer, a refusal's or the handler's, and what the connection does after it,
      // decided once. A wait for it means a peer that does not read its answers.
      KeepAlive after = refusal != nullptr ? refusal->after : decideKeepAlive(request);
      if (after != KeepAlive::Keep) {
        socket.markClosing();
      }
      // NOTE: not a conditional inside the co_await: g++ 12 binds both of its arms there.
      Future<void> answered = refusal != nullptr ? answer(request, *refusal) : (*handler)(request);
      co_await connection.noteWait(std::move(answered));

      // 4. The next request, or the lingering close.
      if (after != KeepAlive::Keep) {
        UnreadInput unread = refusal != nullptr ? UnreadInput::Likely : UnreadInput::IfAny;
        co_await closeAfterAnswer(request.client, unread);
        co_return;
      }
    }
  } catch (const OSError&) {
    // The socket failed, or a file the handler read: this connection alone ends, unanswered.
  } catch (...) {
    reportDefect(request, std::current_exception());
  }
}

}  // namespace dorvale
