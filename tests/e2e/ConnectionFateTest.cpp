// What a client learns about its connection from the real binary: an answer to HEAD ends with
// its head, every answer says whether the connection stays where the client could not know,
// a head too large is refused, and an answer the server closes after reaches the client whole,
// also when the client is still sending. A request's body has one length, which no proxy in front
// could frame otherwise: a head whose length is in doubt ends the connection with its refusal.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale::test {
namespace {

const std::string hello =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
const std::string helloClosing =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n"
    "\r\nhello";
const std::string tooLargeClosing =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large";

const std::string namesRefusedClosing = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// 34 bytes: the request that a misread body would let through.
const std::string hidden = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string badRequestClosing =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
const std::string invalidLengthClosing =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
    "Bad Request. Invalid Content-Length.";

std::string emptyLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += "\r\n";
  }
  return lines;
}

constexpr std::size_t bigFileSize = 4 * 1024 * 1024;

// A head of `lines` header lines of `lineSize` bytes each; distinct names unless `oneName`.
std::string headOfLines(std::size_t lines, std::size_t lineSize, bool oneName) {
  std::string head = "GET /a.txt HTTP/1.1\r\n";
  for (std::size_t i = 0; i < lines; ++i) {
    std::string name = oneName ? "x" : "x-" + std::to_string(i);
    head += name + ": " + std::string(lineSize - name.size() - 2, 'v') + "\r\n";
  }
  return head + "\r\n";
}

// A head whose request line and header lines come to `bytes`, their CR LFs counted, in lines of
// at most 8192 bytes.
std::string headOfBytes(std::size_t bytes) {
  std::string head = "GET /a.txt HTTP/1.1\r\n";
  for (std::size_t i = 0; head.size() < bytes; ++i) {
    std::string name = "x-" + std::to_string(i) + ": ";
    std::size_t line = std::min<std::size_t>(8192, bytes - head.size() - 2);
    head += name + std::string(line - name.size(), 'v') + "\r\n";
  }
  return head + "\r\n";
}

class ConnectionFateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree = new TempTree();
    tree->writeFile("a.txt", "hello");
    tree->writeFile("big.bin", std::string(bigFileSize, 'z'));
    server = new ServerProcess({"-a:127.0.0.1", "-p:0", tree->root()});
    ASSERT_TRUE(server->waitUntilServing()) << server->standardError();
    port = server->bannerPort();
  }

  static void TearDownTestSuite() {
    delete server;
    delete tree;
  }

  // The whole answer to a GET of `path` on a connection of its own.
  static std::string downloadAlone(const std::string& path) {
    RawConnection alone(port);
    alone.send("GET " + path + " HTTP/1.1\r\n\r\n");
    return alone.readResponse();
  }

  static inline TempTree* tree = nullptr;
  static inline ServerProcess* server = nullptr;
  static inline std::uint16_t port = 0;
};

TEST_F(ConnectionFateTest, HeadIsAnsweredWithTheHeadAloneSoTheNextAnswerParses) {
  RawConnection connection(port);
  connection.send("HEAD /a.txt HTTP/1.1\r\n\r\n");
  std::string head = connection.readResponseHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << head;
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nContent-Length: [1-9][0-9]*\r\n"))) << head;
  // Sent apart, as on a real network: whatever follows the head is taken as the next answer.
  connection.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connection.readResponse(), hello);
}

TEST_F(ConnectionFateTest, AnswersSayWhetherTheConnectionStaysWhereTheClientCannotKnow) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
    bool closed;
  };
  const Case cases[] = {
      {"HTTP/1.0: closed, and told so", "GET /a.txt HTTP/1.0\r\n\r\n", helloClosing, true},
      {"HTTP/1.0 with keep-alive: kept, and told so",
       "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n"
       "Connection: keep-alive\r\n\r\nhello",
       false},
      {"HTTP/1.1 with close: closed, and told so",
       "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n", helloClosing, true},
      {"HTTP/1.1: kept, as the client assumes, byte for byte as before",
       "GET /a.txt HTTP/1.1\r\n\r\n", hello, false},
      {"a refusal after which the server closes",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", tooLargeClosing, true},
  };
  for (const Case& c : cases) {
    OwnedFd client = connectTo(port);
    writeAll(client.get(), c.request);
    EXPECT_EQ(readUpTo(client.get(), c.answer.size()), c.answer) << c.what;
    ReadToEnd rest = readToEnd(client.get(), std::chrono::milliseconds(300));
    EXPECT_EQ(rest.data, "") << c.what;
    EXPECT_EQ(rest.closed, c.closed) << c.what;
    if (!c.closed) {
      writeAll(client.get(), c.request);
      EXPECT_EQ(readUpTo(client.get(), c.answer.size()), c.answer) << "again: " << c.what;
    }
  }
}

TEST_F(ConnectionFateTest, ApacheBenchWithKeepAliveCompletesEveryRequest) {
  const char* ab = "/usr/bin/ab";
  if (!std::filesystem::exists(ab)) {
    GTEST_SKIP() << "ab is not installed (Debian: apt-get install apache2-utils)";
  }
  // ab speaks HTTP/1.0 and keeps a connection only when the answer says keep-alive; without
  // that it waits for a close that never comes.
  ServerProcess run({"-k", "-n", "1000", "-c", "4", "-s", "10",
                     "http://127.0.0.1:" + std::to_string(port) + "/a.txt"},
                    "", ab);
  std::optional<ProcessEnd> end = run.wait(std::chrono::seconds(60));
  ASSERT_TRUE(end.has_value()) << "ab still runs after 60 s\n" << run.standardOutput();
  EXPECT_EQ(*end, ProcessEnd::exited(0)) << run.standardError();
  std::string report = run.standardOutput();
  EXPECT_TRUE(std::regex_search(report, std::regex("Complete requests: +1000\n"))) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("Failed requests: +0\n"))) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("Keep-Alive requests: +1000\n"))) << report;
}

TEST_F(ConnectionFateTest, RefusalOfABodyTooLargeReachesAClientThatIsStillSendingIt) {
  OwnedFd client = connectTo(port);
  writeAll(client.get(), "PUT /up HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n");
  // Body bytes for a while, as an upload does before it looks at the answer: 128 KiB in 0.2 s.
  const std::string piece(8192, 'b');
  for (int i = 0; i < 16; ++i) {
    if (::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
      ADD_FAILURE() << "the server reset the connection while the body came";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  ReadToEnd answer = readToEnd(client.get(), std::chrono::seconds(5));
  EXPECT_EQ(answer.data, tooLargeClosing);
  EXPECT_TRUE(answer.closed);
  EXPECT_FALSE(answer.reset);
}

TEST_F(ConnectionFateTest, AnswerBeforeCloseReachesAClientThatSentMoreRequests) {
  OwnedFd client = connectTo(port);
  std::string pipelined = "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 2000; ++i) {
    pipelined += "GET /a.txt HTTP/1.1\r\n\r\n";
  }
  writeAll(client.get(), pipelined);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server closes meanwhile
  ReadToEnd answer = readToEnd(client.get(), std::chrono::seconds(5));
  EXPECT_EQ(answer.data, helloClosing);
  EXPECT_TRUE(answer.closed);
  EXPECT_FALSE(answer.reset);
}

TEST_F(ConnectionFateTest, HeadIsBoundedInBytesWellAboveWhatItsOtherLimitsLetThrough) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
    bool closed;
  };
  const Case cases[] = {
      {"20000 lines of one name, some 120 KB: served", headOfLines(20000, 4, true), hello, false},
      {"10000 distinct short names, some 170 KB: served", headOfLines(10000, 15, false), hello,
       false},
      {"exactly 512 KiB with the line ends: served", headOfBytes(512 * 1024), hello, false},
      {"one byte more: refused as too large", headOfBytes(512 * 1024 + 1), tooLargeClosing, true},
      {"80 distinct lines of 8000 bytes: refused as too large", headOfLines(80, 8000, false),
       tooLargeClosing, true},
      {"120 lines of one name and 8000 bytes: refused all the same", headOfLines(120, 8000, true),
       tooLargeClosing, true},
  };
  for (const Case& c : cases) {
    OwnedFd client = connectTo(port);
    writeAll(client.get(), c.request);
    EXPECT_EQ(readUpTo(client.get(), c.answer.size()), c.answer) << c.what;
    ReadToEnd rest = readToEnd(client.get(), std::chrono::milliseconds(300));
    EXPECT_EQ(rest.data, "") << c.what;
    EXPECT_EQ(rest.closed, c.closed) << c.what;
    EXPECT_FALSE(rest.reset) << c.what;
  }
}

// A client that pipelines a large download and then a request the server refuses, and writes on
// (the refused request's body, the rest of its long line, more requests) while it reads: the
// server closes after the refusal, but only once both answers have reached the client.
TEST_F(ConnectionFateTest, PipelinedAnswerAndTheRefusalAfterItReachAClientThatWritesOnAsItReads) {
  std::string download = downloadAlone("/big.bin");
  ASSERT_EQ(bodyOf(download).size(), bigFileSize);
  std::string manyNames = "GET /a.txt HTTP/1.1\r\n";
  for (int i = 0; i <= 10000; ++i) {
    manyNames += "n-" + std::to_string(i) + ": v\r\n";
  }
  struct Case {
    const char* what;
    std::string refused;
    std::string refusal;
  };
  const Case cases[] = {
      {"a body over the limit", "PUT /up HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n",
       tooLargeClosing},
      {"a request line over 8192 bytes", "GET /" + std::string(9000, 'a'), tooLargeClosing},
      {"more than 10000 header names", manyNames, namesRefusedClosing},
  };
  for (const Case& c : cases) {
    OwnedFd client = connectTo(port);
    writeAll(client.get(), "GET /big.bin HTTP/1.1\r\n\r\n" + c.refused);
    std::atomic<bool> stop = false;
    std::thread writer([&] {
      const std::string more(64 * 1024, 'j');
      while (!stop && ::send(client.get(), more.data(), more.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    ReadToEnd answers = readToEnd(client.get(), std::chrono::seconds(20));
    stop = true;
    ::shutdown(client.get(), SHUT_WR);
    writer.join();
    EXPECT_TRUE(answers.data == download + c.refusal)
        << c.what << ": " << answers.data.size() << " of " << download.size() + c.refusal.size()
        << " bytes" << (answers.reset ? ", then a reset" : "");
    EXPECT_TRUE(answers.closed) << c.what;
  }
}

// A client on a slow link takes the answers long after the server has handed them to its
// kernel; it writes on meanwhile, so the server drains while it waits.
TEST_F(ConnectionFateTest, PipelinedAnswerAndTheRefusalAfterItReachAClientThatReadsSlowly) {
  std::string download = downloadAlone("/big.bin");
  ASSERT_EQ(bodyOf(download).size(), bigFileSize);
  OwnedFd client = connectTo(port);
  timeval patience = {5, 0};  // a server that holds on without sending fails the test, not hangs it
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  writeAll(client.get(),
           "GET /big.bin HTTP/1.1\r\n\r\nPUT /up HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    const std::string more(64 * 1024, 'j');
    while (!stop && ::send(client.get(), more.data(), more.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  // About 0.5 MB/s: the 4 MiB take over 8 s, four times the drain's 2 s.
  constexpr double bytesPerSecond = 500'000;
  auto start = std::chrono::steady_clock::now();
  std::string answers;
  bool reset = false;
  bool closed = false;
  char chunk[16 * 1024];
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(18)) {
    ssize_t got = ::recv(client.get(), chunk, sizeof chunk, 0);
    if (got <= 0) {
      closed = got == 0 || errno != EAGAIN;
      reset = got < 0 && errno == ECONNRESET;
      break;
    }
    answers.append(chunk, static_cast<std::size_t>(got));
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(answers.size() / bytesPerSecond)));
  }
  stop = true;
  ::shutdown(client.get(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(answers == download + tooLargeClosing)
      << answers.size() << " of " << download.size() + tooLargeClosing.size() << " bytes"
      << (reset ? ", then a reset" : "");
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionFateTest, DrainAfterARefusalEndsInTimeForAPeerThatNeverStopsWriting) {
  OwnedFd client = connectTo(port);
  writeAll(client.get(), "PUT /up HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  const std::string more(64 * 1024, 'j');
  while (::send(client.get(), more.data(), more.size(), MSG_NOSIGNAL) > 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The server drains for 2 s, then closes: the writes fail soon after.
  EXPECT_LT(seconds, 15.0);
  EXPECT_GT(seconds, 1.0) << "closed before its time limit";
}

// Each case hides a request for /a.txt where only a server that misread the framing would take
// it for one: its answer would then show on the wire.
TEST_F(ConnectionFateTest, EveryHeadWhoseBodyLengthIsInDoubtIsRefusedAndItsConnectionClosed) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // all the wire holds before the server closes
  };
  const Case cases[] = {
      {"two Content-Length values that differ",
       "GET /a.txt HTTP/1.1\r\nContent-Length: 0, 34\r\n\r\n" + hidden, invalidLengthClosing},
      {"two Content-Length lines that differ",
       "GET /a.txt HTTP/1.1\r\nContent-Length: 34\r\nContent-Length: 0\r\n\r\n" + hidden,
       invalidLengthClosing},
      {"a blank between the name and the colon",
       "GET /a.txt HTTP/1.1\r\nContent-Length : 34\r\n\r\n" + hidden, badRequestClosing},
      {"trailing characters", "GET /a.txt HTTP/1.1\r\nContent-Length: 2abc\r\n\r\n" + hidden,
       invalidLengthClosing},
      {"a plus sign", "GET /a.txt HTTP/1.1\r\nContent-Length: +34\r\n\r\n" + hidden,
       invalidLengthClosing},
      {"underscores", "GET /a.txt HTTP/1.1\r\nContent-Length: 3_4\r\n\r\n" + hidden,
       invalidLengthClosing},
      {"an empty value", "GET /a.txt HTTP/1.1\r\nContent-Length:\r\n\r\n" + hidden,
       invalidLengthClosing},
      {"a chunked body that holds a request",
       "POST /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n22\r\n" + hidden +
           "\r\n0\r\n\r\n",
       badRequestClosing},
      {"Transfer-Encoding beside a Content-Length",
       "POST /a.txt HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           hidden,
       badRequestClosing},
      {"a refused request line, its header lines and a request after them",
       "get /a.txt HTTP/1.1\r\nHost: x\r\nX: y\r\n\r\n" + hidden, badRequestClosing},
      {"64 KiB of empty lines: one answer, not one per line", emptyLines(32768) + hidden,
       badRequestClosing},
  };
  for (const Case& c : cases) {
    OwnedFd client = connectTo(port);
    writeAll(client.get(), c.request);
    ReadToEnd wire = readToEnd(client.get(), std::chrono::seconds(5));
    EXPECT_EQ(wire.data, c.answer) << c.what;
    EXPECT_TRUE(wire.closed) << c.what;
    EXPECT_FALSE(wire.reset) << c.what;
  }
}

TEST_F(ConnectionFateTest, ALengthAllReadersAgreeOnIsReadAndTheConnectionServesOn) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"equal values are one", "GET /a.txt HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", hello},
      {"equal lines are one",
       "GET /a.txt HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", hello},
      {"leading zeros and blanks", "GET /a.txt HTTP/1.1\r\nContent-Length: \t003 \r\n\r\nabc",
       hello},
      {"no length: no body, and the next bytes are the next request", "GET /a.txt HTTP/1.1\r\n\r\n",
       hello},
  };
  for (const Case& c : cases) {
    OwnedFd client = connectTo(port);
    // The bytes after the body are the next request, whose answer proves the body's end.
    writeAll(client.get(), c.request + hidden);
    std::string both = c.answer + hello;
    EXPECT_EQ(readUpTo(client.get(), both.size()), both) << c.what;
    ReadToEnd rest = readToEnd(client.get(), std::chrono::milliseconds(300));
    EXPECT_EQ(rest.data, "") << c.what;
    EXPECT_FALSE(rest.closed) << c.what;
  }
}

}  // namespace
}  // namespace dorvale::test
