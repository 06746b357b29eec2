#include "http/HttpServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/Response.h"
#include "support/EchoHandler.h"
#include "support/SocketPair.h"
#include "support/TestServer.h"

namespace dorvale {
namespace {

using namespace std::chrono_literals;

const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
const std::string tooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large";
const std::string closing = "Connection: close\r\n";

std::string description(std::string_view head, int headers, std::string_view body = "") {
  return std::string(head) + " from=127.0.0.1 headers=" + std::to_string(headers) +
         " body=" + std::string(body);
}

// Whether the server closes the connection (with nothing more to say) within a short while.
bool closesSoon(int fd) {
  ReadToEnd rest = readToEnd(fd, 300ms);
  EXPECT_EQ(rest.data, "") << "unexpected bytes after the answer";
  return rest.closed;
}

Future<void> failOrEcho(const Request& request) {
  if (request.url.path == "/fail") {
    raise(IOError("the file cannot be read"));
  }
  co_await echoRequest(request);
}

Future<void> answerBodySize(const Request& request) {
  return respond(request, 200, std::to_string(request.body.size()));
}

TEST(HttpServerTest, KeepAliveFollowsTheVersionAndTheFirstConnectionValue) {
  TestServer server(echoRequest);
  struct Case {
    std::string connection;  // "" for no Connection header
    std::string version;
    bool keptOpen;
    std::string announced;  // the Connection line of the answer
  };
  const Case cases[] = {
      {"", "HTTP/1.1", true, ""},                             // 1.1 keeps by default, as it assumes
      {"Connection: CLOSE\r\n", "HTTP/1.1", false, closing},  // close in any letter case
      {"", "HTTP/1.0", false, closing},                       // 1.0 closes by default
      {"Connection: Keep-Alive\r\n", "HTTP/1.0", true,        // ... unless asked to keep
       "Connection: keep-alive\r\n"},
      {"Connection: foo, close\r\n", "HTTP/1.1", true, ""},  // only the first value counts
      {"Connection: keep-alive, Upgrade\r\n", "HTTP/1.1", false, closing},  // upgrade: closed
  };
  for (const Case& c : cases) {
    OwnedFd client = server.connect();
    std::string request = "GET /k " + c.version + "\r\n" + c.connection + "\r\n";
    std::string minor = c.version == "HTTP/1.1" ? "1.1" : "1.0";
    std::string answer =
        echoAnswer(description("GET /k " + c.version + " " + minor, c.connection.empty() ? 0 : 1),
                   c.announced);
    writeAll(client.get(), request);
    EXPECT_EQ(readUpTo(client.get(), answer.size()), answer) << request;
    EXPECT_EQ(closesSoon(client.get()), !c.keptOpen) << request;
    if (c.keptOpen) {
      writeAll(client.get(), request);
      EXPECT_EQ(readUpTo(client.get(), answer.size()), answer) << "second request: " << request;
    }
  }
}

TEST(HttpServerTest, RequestLinesAreTakenApartAtEverySingleSpace) {
  TestServer server(echoRequest);
  struct Case {
    const char* what;
    std::string input;
    std::string wire;
    bool closed;
  };
  const Case cases[] = {
      {"one empty line is skipped", "\r\nGET /a HTTP/1.1\r\n\r\n",
       echoAnswer(description("GET /a HTTP/1.1 1.1", 0)), false},
      {"a second empty line gets a 400, the request after it is served",
       "\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
       badRequest + echoAnswer(description("GET /a HTTP/1.1 1.1", 0)), false},
      {"a lower-case method", "get /a HTTP/1.1\r\n", badRequest, false},
      {"two spaces", "GET  /a HTTP/1.1\r\n", badRequest, false},
      {"a fourth part", "GET /a HTTP/1.1 \r\n", badRequest, false},
      {"method and target", "GET /b\r\n\r\n", echoAnswer(description("GET /b  0.0", 0), closing),
       true},
      {"a method alone", "GET\r\n\r\n", echoAnswer(description("GET   0.0", 0), closing), true},
  };
  for (const Case& c : cases) {
    OwnedFd client = server.connect();
    writeAll(client.get(), c.input);
    EXPECT_EQ(readUpTo(client.get(), c.wire.size()), c.wire) << c.what;
    EXPECT_EQ(closesSoon(client.get()), c.closed) << c.what;
  }
}

TEST(HttpServerTest, LinesOf8192CharactersAreReadAndLongerOnesRefused) {
  TestServer server(echoRequest);
  std::string target8192(8192 - 13, 't');  // "GET " + target + " HTTP/1.1" is 8192 long
  target8192[0] = '/';
  struct Case {
    std::string input;
    std::string wire;
    bool closed;
  };
  const Case cases[] = {
      {"GET " + target8192 + " HTTP/1.1\r\n\r\n",
       echoAnswer(description("GET " + target8192 + " HTTP/1.1 1.1", 0)), false},
      {"GET " + target8192 + "t HTTP/1.1\r\n\r\n", tooLarge, true},
      {"GET / HTTP/1.1\r\nX: " + std::string(8189, 'v') + "\r\n\r\n",
       echoAnswer(description("GET / HTTP/1.1 1.1", 1)), false},
      {"GET / HTTP/1.1\r\nX: " + std::string(8190, 'v') + "\r\n\r\n", tooLarge, true},
  };
  for (const Case& c : cases) {
    OwnedFd client = server.connect();
    writeAll(client.get(), c.input);
    EXPECT_EQ(readUpTo(client.get(), c.wire.size()), c.wire) << c.input.size() << " bytes";
    EXPECT_EQ(closesSoon(client.get()), c.closed) << c.input.size() << " bytes";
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
  std::string answer = echoAnswer(description("POST /e HTTP/1.1 1.1", 2, "data"));
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);

  writeAll(client.get(), "POST /e HTTP/1.1\r\nExpect: teapot\r\nContent-Length: 4\r\n\r\n");
  std::string refused = "HTTP/1.1 417 Expectation Failed\r\n\r\n";
  EXPECT_EQ(readUpTo(client.get(), refused.size()), refused);
  writeAll(client.get(), "data");
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);
}

TEST(HttpServerTest, PostWithoutContentLengthGets411AndItsBodyIsReadAsRequestLines) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  writeAll(client.get(), "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n");
  std::string wire =
      "HTTP/1.1 411 Length Required\r\nContent-Length: 24\r\n\r\nContent-Length required." +
      badRequest;
  EXPECT_EQ(readUpTo(client.get(), wire.size()), wire);
  EXPECT_FALSE(closesSoon(client.get()));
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
// batch per 40 ms or more.
TEST(HttpServerTest, PipelinedAnswersGoOutWithoutWaitingForTheClientsAcknowledgement) {
  TestServer server(echoRequest);
  OwnedFd client = server.connect();
  const std::string pair = "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n";
  const std::string answers = echoAnswer(description("GET /one HTTP/1.1 1.1", 0)) +
                              echoAnswer(description("GET /two HTTP/1.1 1.1", 0));
  constexpr int rounds = 40;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    writeAll(client.get(), pair);
    ASSERT_EQ(readUpTo(client.get(), answers.size()), answers) << "round " << round;
  }
  // With the delay, at least half the rounds would wait 40 ms each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, rounds / 2 * 40ms);
}

TEST(HttpServerTest, PeersThatCloseAtOnceOrFailTheHandlerLeaveNoTrace) {
  TestServer server(failOrEcho);
  std::size_t baseline = openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    server.connect();  // closed again at once
    resetConnection(server.connect());
  }
  OwnedFd failing = server.connect();
  writeAll(failing.get(), "GET /fail HTTP/1.1\r\n\r\n");
  ReadToEnd unanswered = readToEnd(failing.get());
  EXPECT_EQ(unanswered.data, "") << "a failed handler's connection got an answer";
  EXPECT_TRUE(unanswered.closed);
  failing.reset();

  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (openDescriptorCount() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(openDescriptorCount(), baseline) << "the server kept descriptors of gone peers";

  OwnedFd client = server.connect();
  writeAll(client.get(), "GET /still HTTP/1.1\r\n\r\n");
  std::string answer = echoAnswer(description("GET /still HTTP/1.1 1.1", 0));
  EXPECT_EQ(readUpTo(client.get(), answer.size()), answer);
}

}  // namespace
}  // namespace dorvale
