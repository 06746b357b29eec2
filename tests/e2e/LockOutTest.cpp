// No peer can keep others out by holding connections it does not use: a server short of
// descriptors ends the connections that have waited longest on their peers so that a fresh
// client is served, never one that is receiving an answer, and says so in its log. With
// descriptors to spare, nothing is ended.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ConnectionSwarm.h"
#include "support/Figures.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kibibyte(1024, 'k');
const std::string fileRequest = "GET /1k.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string fileAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 1024\r\nConnection: close\r\n"
    "\r\n" +
    kibibyte;

// A server held to `descriptorLimit` open files, logging, over a tree with a file of 1 KiB.
class LockOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.writeFile("1k.txt", kibibyte);
    raiseOpenFileLimit(4000);
  }

  std::unique_ptr<ServerProcess> startServer(std::size_t descriptorLimit,
                                             std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"--nofile=" + std::to_string(descriptorLimit),
                                          DORVALE_BINARY, "-l", "-a:127.0.0.1", "-p:0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(tree.root());
    auto server = std::make_unique<ServerProcess>(arguments, "", "/usr/bin/prlimit");
    EXPECT_TRUE(server->waitUntilServing()) << server->standardError();
    return server;
  }

  TempTree tree;
};

// How long a fresh client took to get the whole file, or empty when it did not within 5 s.
std::optional<Clock::duration> fetchFile(std::uint16_t port) {
  auto start = Clock::now();
  try {
    RawConnection client(port, "127.0.0.1", 5s);
    client.send(fileRequest);
    std::string answer = client.readResponse();
    if (answer == fileAnswer) {
      return Clock::now() - start;
    }
  } catch (const std::runtime_error&) {
  }
  return std::nullopt;
}

// Fetches the file `times` times; the longest wait, or empty when a fetch failed.
std::optional<Clock::duration> longestOfFetches(std::uint16_t port, int times) {
  Clock::duration longest{};
  for (int i = 0; i < times; ++i) {
    std::optional<Clock::duration> took = fetchFile(port);
    if (!took) {
      return std::nullopt;
    }
    longest = std::max(longest, *took);
  }
  return longest;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The sum of the counts in the server's lines that say it closed connections to make room.
std::size_t connectionsClosedInLog(const std::string& output) {
  static const std::regex line(
      "\n[0-9T:+-]+ - waiting connections closed to make room for new ones: ([0-9]+)\n");
  std::size_t sum = 0;
  for (auto match = std::sregex_iterator(output.begin(), output.end(), line);
       match != std::sregex_iterator(); ++match) {
    sum += std::stoul((*match)[1]);
  }
  return sum;
}

// A peer that opens connections as fast as it can and sends nothing, on a thread of its own
// until it is destroyed. It keeps the newest `held` open, and resets the older ones (also when
// it can open no more).
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, std::size_t held)
      : m_thread([this, port, held] { run(port, held); }) {}
  ~ConnectionFlood() {
    m_stop = true;
    m_thread.join();
  }

  std::size_t opened() const { return m_opened; }

 private:
  void run(std::uint16_t port, std::size_t held) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<OwnedFd> open;
    while (!m_stop) {
      OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      bool made = socket.valid();
      if (made) {
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        open.push_back(std::move(socket));
        ++m_opened;
      }
      if (open.size() > held || (!made && !open.empty())) {
        linger reset{1, 0};  // no TIME_WAIT left behind on the port range
        ::setsockopt(open.front().get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        open.pop_front();
      }
    }
    for (OwnedFd& socket : open) {
      linger reset{1, 0};
      ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }

  std::atomic<bool> m_stop = false;
  std::atomic<std::size_t> m_opened = 0;
  std::thread m_thread;
};

TEST_F(LockOutTest, IdleConnectionsOfOnePeerGiveWayToAFreshClientButNotAnAnswerUnderWay) {
  tree.writeFile("large.bin", std::string(16 << 20, 'x'));
  std::unique_ptr<ServerProcess> server = startServer(64);
  std::uint16_t port = server->bannerPort();
  // An answer that waits for its reader, taken before the crowd comes.
  RawConnection reader(port, "127.0.0.1", 10s);
  reader.send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = reader.readSome(4096);
  ASSERT_NE(first.find("\r\n\r\n"), std::string::npos);
  const std::size_t answerSize = first.find("\r\n\r\n") + 4 + (16 << 20);

  ConnectionSwarm idle(port);
  ASSERT_EQ(idle.open(200, 10s), 200u);
  std::optional<Clock::duration> longest = longestOfFetches(port, 5);
  ASSERT_TRUE(longest) << "a fresh client was kept out";
  reportFigure("longest wait for 1 KiB beside 200 idle connections, limit 64",
               milliseconds(*longest), "ms");

  // The reader still gets every byte, however long it took to come back for them.
  std::size_t received = first.size();
  while (received < answerSize) {
    std::string piece = reader.readSome(1 << 20);
    if (piece.empty()) {
      break;
    }
    received += piece.size();
  }
  EXPECT_EQ(received, answerSize) << "the answer under way was cut short";

  // The idle connections that were ended are those the log counts: each of the survivors
  // still gets an answer.
  std::size_t survivors = idle.exchange(fileRequest, fileAnswer, 1, 10s);
  std::this_thread::sleep_for(1200ms);  // a report is due a second after the last at most
  std::size_t closed = connectionsClosedInLog(server->standardOutput());
  EXPECT_GE(closed, 200u - 64u) << server->standardOutput().substr(0, 2000);
  EXPECT_LE(closed, 200u + 5u);
  EXPECT_LT(survivors, 64u);
}

TEST_F(LockOutTest, APeerOpeningConnectionsAsFastAsItCanKeepsNoClientFromAFile) {
  for (std::vector<std::string> workers : {std::vector<std::string>{}, {"-w:4"}}) {
    SCOPED_TRACE(workers.empty() ? "one loop" : "four loops");
    std::unique_ptr<ServerProcess> server = startServer(workers.empty() ? 64 : 256, workers);
    std::optional<Clock::duration> longest;
    std::size_t flooded = 0;
    {
      // As many as this process may hold: the oldest, which the server took first, are reset
      // when it can open no more.
      ConnectionFlood flood(server->bannerPort(), raiseOpenFileLimit(4000) - 100);
      std::this_thread::sleep_for(300ms);  // the backlog fills, the limit is reached
      longest = longestOfFetches(server->bannerPort(), 5);
      flooded = flood.opened();
    }
    ASSERT_TRUE(longest) << "a fresh client was kept out by " << flooded << " connections";
    std::this_thread::sleep_for(1100ms);  // the last report, due a second after the one before
    reportFigure("longest wait for 1 KiB beside a connection flood", milliseconds(*longest), "ms");
    reportFigure("connections the flood opened meanwhile", flooded);
    reportFigure("connections the server closed to make room",
                 connectionsClosedInLog(server->standardOutput()));
    EXPECT_LT(*longest, 1s);
  }
}

TEST_F(LockOutTest, EachLoopMakesRoomWithinItsOwnShareOfTheDescriptors) {
  std::unique_ptr<ServerProcess> server = startServer(256, {"-w:4"});
  ConnectionSwarm idle(server->bannerPort());
  ASSERT_EQ(idle.open(400, 10s), 400u);
  // The kernel spreads fresh clients over the loops by their ports: several land on each.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(longestOfFetches(server->bannerPort(), 5)) << "a fresh client was kept out";
  }
}

TEST_F(LockOutTest, WithDescriptorsToSpareIdleConnectionsStayForAsLongAsTheirPeersLike) {
  std::unique_ptr<ServerProcess> server = startServer(4000);
  ConnectionSwarm idle(server->bannerPort());
  ASSERT_EQ(idle.open(500, 10s), 500u);
  ASSERT_TRUE(longestOfFetches(server->bannerPort(), 5));
  std::this_thread::sleep_for(1200ms);
  // Every one of them is still there to be answered.
  EXPECT_EQ(idle.exchange(fileRequest, fileAnswer, 1, 20s), 500u) << idle.lastMismatch();
  EXPECT_EQ(connectionsClosedInLog(server->standardOutput()), 0u);
}

}  // namespace
}  // namespace dorvale::test
