// Counts heap allocations on the hot paths. Replacing operator new concerns the whole process,
// hence an executable of its own.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/Paths.h"
#include "app/Serve.h"
#include "app/Settings.h"
#include "http/HeadReading.h"
#include "http/HttpServer.h"
#include "http/Response.h"
#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"

namespace {

bool counting = false;
long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) {
    ++allocations;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace dorvale {
namespace {

// Allocations made while `work` runs.
template <class Work>
long allocationsDuring(Work work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

TEST(AllocationTest, AHeadReadFromTheBufferAllocatesNothing) {
  SocketPair pair = newSocketPair();
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 50; ++i) {
    head += "x-header-name: some value\r\n";
  }
  head += "\r\n";
  writeAll(pair.peer.get(), head + head);
  Future<bool> received = pair.socket->receive();
  ASSERT_TRUE(runUntilFinished(received));
  ASSERT_EQ(pair.socket->received().size(), 2 * head.size()) << "both heads in one receive";
  Request request;
  std::string spill;
  auto takeHead = [&] {
    request.headers.clear();
    HeadReading reading(request, spill);
    pair.socket->consume(reading.take(pair.socket->received()));
    ASSERT_EQ(reading.step(), HeadReading::Step::Done);
  };
  takeHead();  // the first one makes the record's table
  EXPECT_EQ(allocationsDuring(takeHead), 0);
  EXPECT_TRUE(pair.socket->received().empty());
}

TEST(AllocationTest, SmallAnswerAllocatesNothingAndIsOneSend) {
  SocketPair pair = newPacketPair();
  Request request;
  request.client = pair.socket;
  std::vector<HeaderPair> headers = {{"content-type", "text/html"}};
  std::string content(1024, 'c');
  // Warms up what is made once per thread, and on the ring the spare text of its sends.
  ASSERT_TRUE(runUntilFinished(respond(request, 200, content, headers)));
  // On the ring the send finishes with a later turn, so it makes the Future it finishes; the
  // thread's BlockPool has the memory for it from the warm-up.
  const bool ring = test::loopRing() != nullptr;
  Future<void> sent;
  EXPECT_EQ(allocationsDuring([&] { sent = respond(request, 200, content, headers); }), 0);
  if (!ring) {
    EXPECT_TRUE(finished(sent));
  }
  ASSERT_TRUE(runUntilFinished(sent));
  EXPECT_EQ(readMessages(pair.peer.get()).size(), 2u);
}

// The server's own connection task with the program's own handler, over a socket pair, serving
// one request at a time as a keep-alive client sends them: the steady state of a connection.
class ServedConnection {
 public:
  ServedConnection() {
    m_tree.writeFile("file-1k.txt", std::string(1024, 'x'));
    m_settings.directory = m_tree.root();
    m_settings.directoryHandle = openDirectoryHandle(m_settings.directory);
    m_settings.mimes = newMimetypes();
    auto handler = std::make_shared<const RequestHandler>(newRequestHandler(m_settings));
    m_task = processClient(newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, 8388608),
                           m_pair.socket, "127.0.0.1", handler);
  }
  ~ServedConnection() {
    m_pair.socket->close();
    drainLoop();  // the connection task ends with the close, which settles what it waits on
  }

  bool answerArrived() {
    char first = 0;
    return ::recv(m_pair.peer.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Sends `request`, lets the loop answer it, and returns the answer's size in bytes.
  std::size_t exchange(std::string_view request, long& counted) {
    writeAll(m_pair.peer.get(), request);
    allocations = 0;
    counting = true;
    // Turns until one finds nothing to do and the answer has arrived: on the ring a send may
    // complete after a turn that found nothing yet.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (getGlobalDispatcher().runOnce(0) ||
           (!answerArrived() && std::chrono::steady_clock::now() < end)) {
    }
    counting = false;
    counted += allocations;
    std::size_t size = 0;
    for (;;) {
      ssize_t got = ::recv(m_pair.peer.get(), m_answer, sizeof m_answer, MSG_DONTWAIT);
      if (got <= 0) {
        return size;
      }
      size += static_cast<std::size_t>(got);
    }
  }

 private:
  test::TempTree m_tree;
  Settings m_settings;
  SocketPair m_pair = newSocketPair();
  Future<void> m_task;
  char m_answer[65536];
};

// Allocations per request over `count` requests after a warm-up, every answer of the same size.
double allocationsPerRequest(std::string_view request, std::size_t answerSize) {
  ServedConnection connection;
  long ignored = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(connection.exchange(request, ignored), answerSize) << request;
  }
  constexpr int count = 100;
  long counted = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(connection.exchange(request, counted), answerSize) << request;
  }
  return static_cast<double>(counted) / count;
}

// A file, the 404 that every browser's /favicon.ico gets, the 501 of HEAD. The one allocation
// left is the socket's receive buffer, which the socket gives back whenever a read has to wait
// and takes again when the next request arrives.
TEST(AllocationTest, KeptAliveRequestsOfTheCommonAnswersAllocateAtMostOnceEach) {
  struct Case {
    const char* what;
    std::string_view request;
    std::size_t answerSize;
    double most;
  };
  const Case cases[] = {
      {"a 1 KiB file", "GET /file-1k.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 1091, 1},
      {"a missing file, as /favicon.ico mostly is",
       "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 5555, 1},
      {"HEAD, which is not implemented",
       "HEAD /file-1k.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 54, 1},
  };
  for (const Case& c : cases) {
    double each = allocationsPerRequest(c.request, c.answerSize);
    std::printf("%s: %.2f allocations per request\n", c.what, each);
    EXPECT_LE(each, c.most) << c.what;
  }
}

}  // namespace
}  // namespace dorvale
