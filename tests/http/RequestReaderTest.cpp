/*
 * Feeds scripted bytes to the server's connection task over a pair of connected sockets and
 * compares the exact bytes it answers, and whether it then closes, with a table. Each table case
 * goes through serve() twice, with the input sent whole and one byte per loop turn, so no result
 * may depend on how the stream is cut. Server and peer share one thread: the task advances only
 * while the test runs the dispatcher, so the peer must not block while the server still has work.
 * The limit on header names and the keep-alive decision have tests of their own, the latter
 * without a socket.
 */
#include "http/RequestReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "support/EchoHandler.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"

namespace dorvale {
namespace {

// OneBytePerTurn cuts the input at each possible place, such as between CR and LF or inside a
// number, so the reader has to resume from partial input. AllAtOnce can leave several requests
// waiting in the socket together.
enum class Feed { AllAtOnce, OneBytePerTurn };

// Sends to a descriptor whose other end may have closed already (a refused request).
bool sendQuietly(int fd, std::string_view data) {
  // send may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
  // Empty data returns true without a call.
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the whole test
    // process instead of returning an error.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Whether the server ended the connection after its last answer, or kept it for a next
// request until the peer ended its stream.
enum class After { Kept, Closed };

// `wire` joins all answers in order, including any sent after the peer ended its stream, while
// `after` records only what was seen before that end.
struct Outcome {
  std::string wire;
  After after;
};

// Runs loop turns without waiting until `task` has ended or a turn finds nothing to do: the
// task has taken in every byte it was given and waits for more. Bounded, so that a busy loop
// fails.
void runUntilQuiet(const Future<void>& task) {
  // A failed ASSERT returns from this function only, which must therefore be void. serve() still
  // goes on after the failure is recorded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished(task) && getGlobalDispatcher().runOnce(0)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never went quiet";
  }
}

// What the peer can read without waiting, and whether the server's stream has ended.
ReadToEnd readWithoutWaiting(int fd) {
  // Bytes read before the end are kept, so an answer followed by a close gives both its data and
  // closed = true.
  ReadToEnd read;
  char chunk[65536];
  // MSG_DONTWAIT makes a kept connection return at once with -1 when nothing is left to read; a
  // blocking call would stop the thread that also runs the server. Only a result of 0 means that
  // the stream ended, so -1 leaves `closed` false.
  for (;;) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) {
      read.closed = got == 0;
      return read;
    }
    read.data.append(chunk, static_cast<std::size_t>(got));
  }
}

// Feeds `input` to the server's own connection task, sees whether the task ended the stream
// once it had taken in everything, then ends the peer's stream and collects the rest.
Outcome serve(std::string_view input, Feed how, std::int64_t maxBody = 8388608) {
  // The default body limit is 8 MiB (8 * 1024 * 1024 = 8388608). Cases that test the limit pass a
  // small one instead of sending megabytes.
  SocketPair pair = newSocketPair();
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, maxBody);
  auto handler = std::make_shared<const RequestHandler>(echoRequest);
  Future<void> served = processClient(server, pair.socket, "10.0.0.7", handler);
  if (how == Feed::AllAtOnce) {
    sendQuietly(pair.peer.get(), input);
  } else {
    // Stops at the first byte that can't be sent, since a refused request may close the connection
    // with input left over. The turn after each byte lets the task see that byte before the next
    // one arrives.
    for (std::size_t i = 0; i < input.size() && sendQuietly(pair.peer.get(), input.substr(i, 1));
         ++i) {
      getGlobalDispatcher().runOnce(20);
    }
  }
  // The order matters: the answer and the close are looked at before the peer ends its stream.
  // After the shutdown the task ends for kept connections too, and Kept could no longer be told
  // from Closed.
  runUntilQuiet(served);
  ReadToEnd first = readWithoutWaiting(pair.peer.get());
  ::shutdown(pair.peer.get(), SHUT_WR);
  // With the peer's stream ended, the task has to finish, and without an error, even after a
  // refusal or a body cut short.
  EXPECT_TRUE(runUntilFinished(served));
  EXPECT_FALSE(failed(served));
  // Some answers come only after the shutdown. With Content-Length: 10 and the body "abcd", the
  // task waits for six more bytes, so `first` is empty, the 400 arrives in `rest`, and the outcome
  // is Kept.
  std::string rest = readToEnd(pair.peer.get(), std::chrono::seconds(1)).data;
  return Outcome{first.data + rest, first.closed ? After::Closed : After::Kept};
}

// The description gives method, target without its query, protocol text, version numbers, peer
// address, number of distinct header names and body length. Parts that the request line lacks stay
// empty but keep their spaces: "GET /x" gives "GET /x  0.0" and "DELETE" gives "DELETE   0.0".
std::string echoed(std::string_view description) {
  return echoAnswer(description);
}

// The echo answer after which the server closes the connection.
std::string echoedThenClosed(std::string_view description) {
  return echoAnswer(description, "Connection: close\r\n");
}

// The error answer to a refused request, after which the server closes.
const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
// A body that differs from the plain 400 lets a case show that the length value caused the
// refusal, not the request line or another header.
const std::string invalidLength =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
    "Bad Request. Invalid Content-Length.";
// Expected alike for a body over the limit, a request line that is too long and a header line that
// is too long.
const std::string tooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large";

// `maxBody` stands last so that cases can leave it out and get the same default as serve().
struct ReaderCase {
  const char* what;
  std::string input;
  std::string wire;
  After after;
  std::int64_t maxBody = 8388608;
};

// Several inputs put "GET /hidden" behind something that must be refused. If the reader went on
// into those bytes, a second answer would appear in `wire` and the comparison would fail.
TEST(RequestReaderTest, RequestsAreReadAnsweredOrRefusedAlikeWhateverTheFeed) {
  // The 14 characters are "GET " (4), the leading slash (1) and " HTTP/1.1" (9). The line end
  // isn't counted, so one more 'p' gives 8193 and a refusal. The header cases reach the same limit
  // with "X: " (3) and 8189 characters of value.
  const std::string longTarget = "/" + std::string(8192 - 14, 'p');  // in a line of 8192
  // Some inputs depend on exact sizes. The chunk size 18 is hexadecimal for 24, the length of "GET
  // /hidden HTTP/1.1" (20) with its two line ends (4), so the chunk is well formed and is refused
  // for its Transfer-Encoding. Twenty nines exceed the largest 64-bit signed value, which has 19
  // digits, so that length must end as too large, not wrap round to a small one.
  const ReaderCase cases[] = {
      {"a plain request, kept alive until the peer goes", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n",
       echoed("GET /a HTTP/1.1 1.1 from=10.0.0.7 headers=1 body=0"), After::Kept},
      {"two requests in one go", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
       echoed("GET /1 HTTP/1.1 1.1 from=10.0.0.7 headers=0 body=0") +
           echoed("GET /2 HTTP/1.1 1.1 from=10.0.0.7 headers=0 body=0"),
       After::Kept},
      {"one empty line before the request line is skipped", "\r\nGET / HTTP/1.1\r\n\r\n",
       echoed("GET / HTTP/1.1 1.1 from=10.0.0.7 headers=0 body=0"), After::Kept},
      {"a second empty line is a refused request line: nothing after it is read",
       "\n\nGET / HTTP/1.1\r\n\r\n", badRequest, After::Closed},
      {"a method in lower case", "get / HTTP/1.1\r\n\r\n", badRequest, After::Closed},
      {"two spaces make the target the protocol", "GET  / HTTP/1.1\r\n\r\n", badRequest,
       After::Closed},
      {"a space after the protocol makes a fourth part", "GET / HTTP/1.1 \r\n\r\n", badRequest,
       After::Closed},
      {"not HTTP", "GET / HTTQ/1.1\r\n\r\n", badRequest, After::Closed},
      {"the header lines of a refused request line are not read as requests",
       "get / HTTP/1.1\r\nHost: x\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n", badRequest, After::Closed},
      {"method and target only: no protocol, so closed after the answer", "GET /x\r\n\r\n",
       echoedThenClosed("GET /x  0.0 from=10.0.0.7 headers=0 body=0"), After::Closed},
      {"a method alone", "DELETE\r\n\r\n",
       echoedThenClosed("DELETE   0.0 from=10.0.0.7 headers=0 body=0"), After::Closed},
      {"names counted after lower-casing, the last line of a name wins",
       "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\n",
       echoed("GET / HTTP/1.1 1.1 from=10.0.0.7 headers=2 body=0"), After::Kept},
      {"a body read by Content-Length, also for GET",
       "GET /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /q HTTP/1.0\r\n\r\n",
       echoed("GET /p HTTP/1.1 1.1 from=10.0.0.7 headers=1 body=5") +
           echoedThenClosed("GET /q HTTP/1.0 1.0 from=10.0.0.7 headers=0 body=0"),
       After::Closed},
      {"100 Continue before the body of a POST",
       "POST /p HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\n" +
           echoed("POST /p HTTP/1.1 1.1 from=10.0.0.7 headers=2 body=2"),
       After::Kept},
      {"417 for another expectation, then the request as usual",
       "POST /p HTTP/1.1\r\nExpect: something\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 417 Expectation Failed\r\n\r\n" +
           echoed("POST /p HTTP/1.1 1.1 from=10.0.0.7 headers=2 body=2"),
       After::Kept},
      {"no expectation answer but for POST",
       "PUT /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       echoed("PUT /p HTTP/1.1 1.1 from=10.0.0.7 headers=2 body=2"), After::Kept},
      {"POST without Content-Length: 411, and the rest is read as request lines",
       "POST /p HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\nContent-Length: 24\r\n\r\nContent-Length required." +
           echoed("GET / HTTP/1.1 1.1 from=10.0.0.7 headers=0 body=0"),
       After::Kept},
      {"a Content-Length without a number", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       invalidLength, After::Closed},
      {"a Content-Length with a plus sign",
       "GET /c HTTP/1.1\r\nContent-Length: +12\r\n\r\nhello world!", invalidLength, After::Closed},
      {"a Content-Length with underscores",
       "GET /c HTTP/1.1\r\nContent-Length: 1_2\r\n\r\nhello world!", invalidLength, After::Closed},
      {"a Content-Length with characters after its digits",
       "GET /c HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nhello world!", invalidLength,
       After::Closed},
      {"an empty Content-Length", "GET / HTTP/1.1\r\nContent-Length: \r\n\r\n", invalidLength,
       After::Closed},
      {"a Content-Length of letters", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       invalidLength, After::Closed},
      {"two Content-Length values that differ",
       "GET / HTTP/1.1\r\nContent-Length: 0, 5\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n", invalidLength,
       After::Closed},
      {"two Content-Length lines that differ, whichever comes last",
       "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello", invalidLength,
       After::Closed},
      {"equal Content-Length values and lines are one, leading zeros too",
       "GET /c HTTP/1.1\r\nContent-Length: 5, 005\r\ncontent-length: 5 \r\n\r\nhello"
       "GET /d HTTP/1.1\r\n\r\n",
       echoed("GET /c HTTP/1.1 1.1 from=10.0.0.7 headers=1 body=5") +
           echoed("GET /d HTTP/1.1 1.1 from=10.0.0.7 headers=0 body=0"),
       After::Kept},
      {"a blank between a header name and its colon",
       "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", badRequest, After::Closed},
      {"... in any header line", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n",
       badRequest, After::Closed},
      {"a chunked body is never read as requests",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "18\r\nGET /hidden HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
       badRequest, After::Closed},
      {"Transfer-Encoding wins over Content-Length",
       "GET / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", badRequest,
       After::Closed},
      {"Transfer-Encoding of any value, in any letter case",
       "GET / HTTP/1.0\r\ntransfer-ENCODING: identity\r\n\r\n", badRequest, After::Closed},
      {"a Content-Length of twenty nines saturates, and is too large",
       "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", tooLarge, After::Closed},
      {"a body shorter than declared", "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 50\r\n\r\n"
       "Bad Request. Content-Length does not match actual.",
       After::Kept},
      {"a body above the limit", "PUT / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", tooLarge,
       After::Closed, 3},
      {"a body of exactly the limit", "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       echoed("PUT / HTTP/1.1 1.1 from=10.0.0.7 headers=1 body=3"), After::Kept, 3},
      {"a request line of 8192 characters", "GET " + longTarget + " HTTP/1.1\r\n\r\n",
       echoed("GET " + longTarget + " HTTP/1.1 1.1 from=10.0.0.7 headers=0 body=0"), After::Kept},
      {"a request line of 8193 characters", "GET " + longTarget + "p HTTP/1.1\r\n\r\n", tooLarge,
       After::Closed},
      {"a header line of 8192 characters",
       "GET / HTTP/1.1\r\nX: " + std::string(8189, 'v') + "\r\n\r\n",
       echoed("GET / HTTP/1.1 1.1 from=10.0.0.7 headers=1 body=0"), After::Kept},
      {"a header line of 8193 characters",
       "GET / HTTP/1.1\r\nX: " + std::string(8190, 'v') + "\r\n\r\n", tooLarge, After::Closed},
      {"upgrade in any position closes after the answer",
       "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       echoedThenClosed("GET / HTTP/1.1 1.1 from=10.0.0.7 headers=1 body=0"), After::Closed},
  };
  for (Feed how : {Feed::AllAtOnce, Feed::OneBytePerTurn}) {
    for (const ReaderCase& c : cases) {
      // Each run has its own server and connection, so a case that closes or leaves bytes unread
      // can't disturb the next.
      Outcome outcome = serve(c.input, how, c.maxBody);
      const char* feed = how == Feed::AllAtOnce ? "all at once" : "one byte per turn";
      // EXPECT, not ASSERT, lets the rest of the table run after a mismatch; the message names the
      // case and the feed.
      EXPECT_EQ(outcome.wire, c.wire) << c.what << ", " << feed;
      EXPECT_EQ(outcome.after, c.after) << c.what << ", " << feed;
    }
  }
}

// The status-only answer has neither a body nor a Content-Length, so this refusal differs on the
// wire from the other 400 answers.
TEST(RequestReaderTest, MoreThan10000HeaderNamesCloseWithAStatusOnlyAnswer) {
  std::string exactly = "GET / HTTP/1.1\r\n";
  // The names h0 to h9999 must all differ, because a repeated name counts once and would leave the
  // total below the limit.
  for (int i = 0; i < 10000; ++i) {
    exactly += 'h';
    exactly += std::to_string(i);  // piece by piece: g++ 12 warns falsely on "h" + string
    exactly += ": v\r\n";
  }
  // `exactly` stops before the empty line that ends the headers, so it can be completed here as it
  // is and below with one more name.
  Outcome accepted = serve(exactly + "\r\n", Feed::AllAtOnce);
  EXPECT_EQ(accepted.wire, echoed("GET / HTTP/1.1 1.1 from=10.0.0.7 headers=10000 body=0"));
  Outcome refused = serve(exactly + "one-more: v\r\n\r\n", Feed::AllAtOnce);
  EXPECT_EQ(refused.wire, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.after, After::Closed);
}

// Only the numbers and the Connection values may decide, so the protocol text is the same "HTTP/x"
// in each case.
TEST(RequestReaderTest, KeepAliveDependsOnTheVersionAndTheFirstConnectionValue) {
  struct Case {
    std::int64_t major;
    std::int64_t minor;
    HeaderValues connection;  // empty: no Connection header
    KeepAlive expected;
  };
  const Case cases[] = {
      {1, 1, {}, KeepAlive::Keep},                            // 1.1 keeps by default
      {1, 1, {"close"}, KeepAlive::Close},                    // ... unless told to close
      {1, 1, {"CLOSE"}, KeepAlive::Close},                    // ... in any letter case
      {1, 1, {"foo", "close"}, KeepAlive::Keep},              // only the first value counts
      {1, 0, {}, KeepAlive::Close},                           // 1.0 closes by default
      {1, 0, {"Keep-Alive"}, KeepAlive::Keep},                // ... unless asked to keep
      {1, 0, {"x", "keep-alive"}, KeepAlive::Close},          // ... by the first value
      {1, 1, {"keep-alive", "Upgrade"}, KeepAlive::Upgrade},  // upgrade counts anywhere
      {2, 0, {}, KeepAlive::Close},                           // other versions close
      {0, 9, {"keep-alive"}, KeepAlive::Close},
      {0, 0, {}, KeepAlive::Close},  // no protocol part at all
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    // An empty list leaves the header out altogether, which is the case meant by the table, not a
    // header present without values.
    if (!c.connection.empty()) {
      headers.reset("Connection") = c.connection;
    }
    Protocol protocol{"HTTP/x", c.major, c.minor};
    EXPECT_EQ(keepAliveDecision(protocol, headers), c.expected)
        << c.major << "." << c.minor << " with " << c.connection.size() << " values";
  }
}

}  // namespace
}  // namespace dorvale
