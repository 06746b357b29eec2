#include "http/HttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/Response.h"
#include "support/ChildPromise.h"
#include "support/EchoHandler.h"
#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/RefusedSubmissions.h"
#include "support/SocketPair.h"
#include "support/TestServer.h"

namespace dorvale {
namespace {

using namespace std::chrono_literals;

const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
const std::string tooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large";
const std::string closing = "Connection: close\r\n";

std::string description(std::string_view head, int headers, std::size_t bodySize = 0) {
  return std::string(head) + " from=127.0.0.1 headers=" + std::to_string(headers) +
         " body=" + std::to_string(bodySize);
}

// What the connection became after its answer: closed by the server with nothing more said,
// or still open, which a next request answered on it shows. Waits for that event, not for a
// quiet spell.
enum class After { Closed, KeptOpen };

After whatFollows(int fd) {
  writeAll(fd, "GET /next HTTP/1.1\r\n\r\n");
  std::string next = echoAnswer(description("GET /next HTTP/1.1 1.1", 0));
  std::string got = readUpTo(fd, next.size());
  if (got == next) {
    return After::KeptOpen;
  }
  ReadToEnd rest = readToEnd(fd);
  EXPECT_EQ(got + rest.data, "") << "bytes after the answer";
  EXPECT_TRUE(rest.closed) << "neither closed nor answered";
  return After::Closed;
}

// Fails as its target says: a socket that fails, or a defect of
// the program of either kind; answers the others.
Future<void> failOrEcho(const Request& request) {
  if (request.url.path == "/os") {
    raise(newOSError(ECONNABORTED, "a socket"));
  }
  if (request.url.path == "/defect") {
    raise(AssertionDefect("a broken rule\nof two lines"));
  }
  if (request.url.path == "/logic") {
    throw std::logic_error("not a number");
  }
  co_await echoRequest(request);
}

Future<void> answerBodySize(const Request& request) {
  return respond(request, 200, std::to_string(request.bodySize));
}

// The connection loop over TCP: each request's answer, then the connection kept or closed as
// the reading decided. How requests are taken apart and refused is RequestReaderTest's, fed
// over a socket pair; here only what the loop does with the decision.
TEST(HttpServerTest, ConnectionIsKeptOrClosedAfterTheAnswerAsTheRequestDecides) {
  TestServer server(echoRequest);
  std::string target8192(8192 - 13, 't');  // "GET " + target + " HTTP/1.1" is 8192 long
  target8192[0] = '/';
  struct Case {
    std::string request;
    std::string answer;
    After after;
  };
  const Case cases[] = {
      // Keep-alive: the version and the first Connection value.
      {"GET /k HTTP/1.1\r\n\r\n", echoAnswer(description("GET /k HTTP/1.1 1.1", 0)),
       After::KeptOpen},  // 1.1 keeps by default
      {"GET /k HTTP/1.1\r\nConnection: CLOSE\r\n\r\n",
       echoAnswer(description("GET /k HTTP/1.1 1.1", 1), closing),
       After::Closed},  // close in any letter case
      {"GET /k HTTP/1.0\r\n\r\n", echoAnswer(description("GET /k HTTP/1.0 1.0", 0), closing),
       After::Closed},  // 1.0 closes by default
      {"GET /k HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       echoAnswer(description("GET /k HTTP/1.0 1.0", 1), "Connection: keep-alive\r\n"),
       After::KeptOpen},  // ... unless asked to keep
      {"GET /k HTTP/1.1\r\nConnection: foo, close\r\n\r\n",
       echoAnswer(description("GET /k HTTP/1.1 1.1", 1)),
       After::KeptOpen},  // only the first value counts
      {"GET /k HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       echoAnswer(description("GET /k HTTP/1.1 1.1", 1), closing),
       After::Closed},  // upgrade: closed after
      // A refused request line, a request without a protocol and lines past the limit close it.
      {"get /a HTTP/1.1\r\n", badRequest, After::Closed},
      {"GET /b\r\n\r\n", echoAnswer(description("GET /b  0.0", 0), closing), After::Closed},
      {"GET " + target8192 + "t HTTP/1.1\r\n\r\n", tooLarge, After::Closed},
      {"GET / HTTP/1.1\r\nX: " + std::string(8190, 'v') + "\r\n\r\n", tooLarge, After::Closed},
  };
  for (const Case& c : cases) {
    std::string label = c.request.substr(0, 60);
    OwnedFd client = server.connect();
    writeAll(client.get(), c.request);
    EXPECT_EQ(readUpTo(client.get(), c.answer.size()), c.answer) << label;
    EXPECT_EQ(whatFollows(client.get()), c.after) << label;
  }
}

TEST(HttpServerTest, TenThousandHeaderNamesAreReadAndOneMoreIsRefused) {
  TestServer server(echoRequest);
  std::string headers;
  for (int i = 0; i < 10000; ++i) {
    headers += "name-";
    headers += std::to_string(i);
    headers += ": v\r\n";
  }
  OwnedFd accepted = server.connect();
  writeAll(accepted.get(), "GET / HTTP/1.1\r\n" + headers + "Name-0: again\r\n\r\n");
  std::string answer = echoAnswer(description("GET / HTTP/1.1 1.1", 10000));
  EXPECT_EQ(readUpTo(accepted.get(), answer.size()), answer);

  OwnedFd refused = server.connect();
  writeAll(refused.get(), "GET / HTTP/1.1\r\n" + headers + "one-more: v\r\n\r\n");
  EXPECT_EQ(readToEnd(refused.get()).data, "HTTP/1.1 400 Bad Request\r\n" + closing + "\r\n");
}

TEST(HttpServerTest, BodyOf8388608BytesIsReadAndOneByteMoreIsRefused) {
  TestServer server(answerBodySize);
  OwnedFd client = server.connect();
  std::string body(8388608, 'b');
  std::thread sender([&] {
    writeAll(client.get(), "PUT /big HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + body);
  });
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n8388608";
  EXPECT_EQ(readUpTo(client.get(), answer.size(), 20s), answer);
  sender.join();

  OwnedFd refused = server.connect();
  writeAll(refused.get(), "PUT /big HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n");
  ReadToEnd rest = readToEnd(refused.get());
  EXPECT_EQ(rest.data, tooLarge);
  EXPECT_TRUE(rest.closed);
}

TEST(HttpServerTest, PostExpectationsAreAnsweredBeforeTheBodyIsRead) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  writeAll(client.get(), "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(readUpTo(client.get(), interim.size()), interim);
  writeAll(client.get(), "data");
  std::string answer = echoAnswer(description("POST /e HTTP/1.1 1.1", 2, 4));
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);

  writeAll(client.get(), "POST /e HTTP/1.1\r\nExpect: teapot\r\nContent-Length: 4\r\n\r\n");
  std::string refused = "HTTP/1.1 417 Expectation Failed\r\n\r\n";
  EXPECT_EQ(readUpTo(client.get(), refused.size()), refused);
  writeAll(client.get(), "data");
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);
}

TEST(HttpServerTest, PostWithoutContentLengthGets411AndWhatFollowsIsTheNextRequest) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  writeAll(client.get(), "POST /p HTTP/1.1\r\n\r\n");
  std::string wire =
      "HTTP/1.1 411 Length Required\r\nContent-Length: 24\r\n\r\nContent-Length required.";
  EXPECT_EQ(readUpTo(client.get(), wire.size()), wire);
  EXPECT_EQ(whatFollows(client.get()), After::KeptOpen);
}

TEST(HttpServerTest, PostWithAChunkedBodyIsRefusedAndItsBodyNeverReadAsRequests) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  writeAll(client.get(), "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n");
  EXPECT_EQ(readUpTo(client.get(), badRequest.size()), badRequest);
  EXPECT_EQ(whatFollows(client.get()), After::Closed);
}

TEST(HttpServerTest, ShortBodyGets400AndTheConnectionClosesAtTheNextRead) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  writeAll(client.get(), "PUT /s HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
  ::shutdown(client.get(), SHUT_WR);
  ReadToEnd rest = readToEnd(client.get());
  EXPECT_EQ(rest.data,
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 50\r\n\r\n"
            "Bad Request. Content-Length does not match actual.");
  EXPECT_TRUE(rest.closed);
}

TEST(HttpServerTest, SilentConnectionDoesNotDelayAnotherClient) {
  TestServer server(echoRequest);
  OwnedFd silent = server.connect();
  OwnedFd halfLine = server.connect();
  writeAll(halfLine.get(), "GET /waiting HT");
  auto start = std::chrono::steady_clock::now();
  OwnedFd client = server.connect();
  writeAll(client.get(), "GET /now HTTP/1.1\r\n\r\n");
  std::string answer = echoAnswer(description("GET /now HTTP/1.1 1.1", 0));
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Regression: with Nagle's algorithm on, the second of two answers written back to back waited
// for the client's delayed acknowledgement (40 ms on Linux), so a pipelining client got one
// batch per 40 ms or more. The accepted socket itself tells whether the algorithm is off.
TEST(HttpServerTest, AcceptedConnectionsHaveNaglesAlgorithmOff) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  writeAll(client.get(), "GET /n HTTP/1.1\r\n\r\n");
  std::string answer = echoAnswer(description("GET /n HTTP/1.1 1.1", 0));
  ASSERT_EQ(readUpTo(client.get(), answer.size()), answer);  // accepted and served by now
  // The server runs in this process: its end of the connection is the descriptor whose local
  // address is the client's peer and whose peer is the client's local address.
  sockaddr_in clientLocal = {};
  sockaddr_in clientPeer = {};
  socklen_t length = sizeof clientLocal;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientLocal), &length), 0);
  length = sizeof clientPeer;
  ASSERT_EQ(::getpeername(client.get(), reinterpret_cast<sockaddr*>(&clientPeer), &length), 0);
  int serverEnd = -1;
  for (int fd = 0; fd < 4096 && serverEnd < 0; ++fd) {
    sockaddr_in local = {};
    sockaddr_in peer = {};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (fd != client.get() &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        local.sin_family == AF_INET && local.sin_port == clientPeer.sin_port &&
        peer.sin_port == clientLocal.sin_port) {
      serverEnd = fd;
    }
  }
  ASSERT_GE(serverEnd, 0) << "the server's end of the connection was not found";
  int noDelay = 0;
  length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
}

TEST(HttpServerTest, PeersThatCloseAtOnceOrFailTheHandlerLeaveNoTrace) {
  TestServer server(failOrEcho);
  std::size_t baseline = openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    server.connect();  // closed again at once
    resetConnection(server.connect());
  }
  OwnedFd failing = server.connect();
  writeAll(failing.get(), "GET /os HTTP/1.1\r\n\r\n");
  ReadToEnd unanswered = readToEnd(failing.get());
  EXPECT_EQ(unanswered.data, "") << "a failed handler's connection got an answer";
  EXPECT_TRUE(unanswered.closed);
  failing.reset();

  auto deadline = std::chrono::steady_clock::now() + 3s;
  EXPECT_LE(settledDescriptorCount(baseline, deadline), baseline)
      << "the server kept descriptors of gone peers";

  OwnedFd client = server.connect();
  writeAll(client.get(), "GET /still HTTP/1.1\r\n\r\n");
  std::string answer = echoAnswer(description("GET /still HTTP/1.1 1.1", 0));
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);
}

// A defect of the program ends only its own connection, like any failure, but it must not go
// unseen: one line on standard error. Failures of the socket or of a file say nothing.
TEST(HttpServerTest, ADefectEndsItsConnectionWithOneLineOnStandardErrorOtherFailuresSayNothing) {
  TestServer server(failOrEcho);
  const std::string from = "Error: connection from 127.0.0.1 closed: ";
  struct Case {
    const char* what;
    std::string target;
    std::string lineStart;  // "": no line at all
    std::string lineEnd;
  };
  const Case cases[] = {
      {"an AssertionDefect, named with where it was raised", "/defect",
       from + "a broken rule of two lines [AssertionDefect] at HttpServerTest.cpp(",
       ") failOrEcho\n"},
      {"a logic_error, which carries no raise point", "/logic", from + "not a number [Exception]\n",
       ""},
      {"an OSError, as the socket fails", "/os", "", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    OwnedFd failing = server.connect();
    writeAll(failing.get(), "GET " + c.target + " HTTP/1.1\r\n\r\n");
    ReadToEnd unanswered = readToEnd(failing.get());  // the line is written before the close
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(unanswered.data, "") << c.what;
    EXPECT_TRUE(unanswered.closed) << c.what;
    if (c.lineStart.empty()) {
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_TRUE(said.starts_with(c.lineStart) && said.ends_with(c.lineEnd) &&
                  std::count(said.begin(), said.end(), '\n') == 1)
          << c.what << ": " << said;
    }
  }

  // A peer that resets its connection in the middle of a request says nothing either.
  testing::internal::CaptureStderr();
  std::size_t baseline = openDescriptorCount();  // the capture holds descriptors of its own
  OwnedFd vanishing = server.connect();
  writeAll(vanishing.get(), "GET /half");
  resetConnection(std::move(vanishing));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  EXPECT_LE(settledDescriptorCount(baseline, deadline), baseline);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  OwnedFd client = server.connect();
  writeAll(client.get(), "GET /still HTTP/1.1\r\n\r\n");
  std::string answer = echoAnswer(description("GET /still HTTP/1.1 1.1", 0));
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);
}

// A server that takes no peer addresses with its connections (the program's, without the
// request log) leaves the request's hostname empty, still names the peer in a defect's line,
// and drops connections whose peers reset before they were taken: nothing held.
TEST(HttpServerTest, WithoutPeerAddressesADefectLineStillNamesThePeer) {
  TestServer server(failOrEcho, 8388608, PeerAddress::Unwanted);
  testing::internal::CaptureStderr();
  OwnedFd failing = server.connect();
  writeAll(failing.get(), "GET /logic HTTP/1.1\r\n\r\n");
  ReadToEnd unanswered = readToEnd(failing.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: connection from 127.0.0.1 closed: not a number [Exception]\n");
  EXPECT_EQ(unanswered.data, "");
  EXPECT_TRUE(unanswered.closed);

  std::size_t baseline = openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    resetConnection(server.connect());
  }
  OwnedFd vanishing = server.connect();
  writeAll(vanishing.get(), "GET /gone HTTP/1.1\r\n\r\n");
  resetConnection(std::move(vanishing));
  EXPECT_LE(settledDescriptorCount(baseline, std::chrono::steady_clock::now() + 3s), baseline);

  OwnedFd client = server.connect();
  writeAll(client.get(), "GET /still HTTP/1.1\r\nConnection: close\r\n\r\n");
  ReadToEnd answer = readToEnd(client.get());
  EXPECT_EQ(answer.data, echoAnswer("GET /still HTTP/1.1 1.1 from= headers=1 body=0", closing));
  EXPECT_TRUE(answer.closed);
}

// The server starts accepting while the kernel takes none of the ring's submissions and the
// queue is full, so that no accept can be armed: the server waits that out, and accepts and
// answers once the loop's wait has handed the queue to the kernel.
void serveWhileTheRingRefusesSubmissions() {
  Ring* ring = test::loopRing();
  require(ring != nullptr, "the loop runs on the ring");
  require(refuseSubmissionsOnThisThread(), "submissions are refused from now on");
  require(fillTheQueueWhileSubmissionsAreRefused(*ring), "the submission queue fills");
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::No, ReusePort::No, 8388608);
  Future<void> serving = serve(server, 0, echoRequest, "127.0.0.1");
  require(!finished(serving), "the server waits out an accept that cannot be armed");

  OwnedFd client = connectTo(getLocalAddr(server->socket->fd()).port);
  writeAll(client.get(), "GET /late HTTP/1.1\r\n\r\n");
  pollfd answered = {client.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (::poll(&answered, 1, 0) == 0 && !finished(serving) &&
         std::chrono::steady_clock::now() < deadline) {
    runLoopFor(10ms);
  }
  require(!finished(serving), "the serving task goes on");
  std::string answer = echoAnswer(description("GET /late HTTP/1.1 1.1", 0));
  require(readUpTo(client.get(), answer.size(), 1s) == answer,
          "the connection is accepted and answered");
  std::_Exit(0);
}

TEST(HttpServerTest, AcceptingWaitsOutARingThatRefusesSubmissions) {
  if (const char* reason = whyNothingCanRefuseTheRing()) {
    GTEST_SKIP() << reason;
  }
  EXPECT_EXIT(onFreshLoop(serveWhileTheRingRefusesSubmissions), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dorvale
