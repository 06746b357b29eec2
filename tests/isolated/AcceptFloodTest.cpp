// A flood of connections against a server that may hold only 128 descriptors. The server runs
// in a child process, since the file limit is process-wide; the parent is the flood.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "http/HttpServer.h"
#include "support/EchoHandler.h"
#include "support/EndWithParent.h"
#include "support/SocketPair.h"
#include "support/TestServer.h"

namespace dorvale {
namespace {

using namespace std::chrono_literals;

constexpr int connectionCount = 500;

// The child: a server with a soft limit of 128 descriptors, alive for a minute at most. It
// writes its port to `portPipe` once it listens.
[[noreturn]] void runLimitedServer(int portPipe) {
  rlimit limit = {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ::_exit(2);
  }
  try {
    AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, 8388608);
    Future<void> serving = serve(server, 0, echoRequest, "127.0.0.1");
    asyncCheck(serving);
    std::uint16_t port = getLocalAddr(server->socket->fd()).port;
    if (::write(portPipe, &port, sizeof port) != sizeof port) {
      ::_exit(2);
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      getGlobalDispatcher().runOnce(100);
    }
  } catch (...) {
    reportUnhandledError(std::current_exception());
    ::_exit(3);
  }
  ::_exit(0);
}

bool isAlive(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, WNOHANG) == 0;
}

// Reads every connection's answer until it closes, all of them at once, for at most `limit`;
// the number of connections that got a whole answer.
int collectAnswers(std::vector<OwnedFd>& clients, std::chrono::milliseconds limit) {
  std::vector<std::string> received(clients.size());
  std::vector<pollfd> waiting;
  for (OwnedFd& client : clients) {
    waiting.push_back(pollfd{client.get(), POLLIN, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = clients.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      ssize_t got = ::recv(waiting[i].fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        received[i].append(chunk, static_cast<std::size_t>(got));
      } else {
        waiting[i].fd = -1;  // answered and closed (HTTP/1.0), or reset
        --open;
      }
    }
  }
  int answered = 0;
  for (const std::string& answer : received) {
    answered += answer.starts_with("HTTP/1.1 200 OK\r\n");
  }
  return answered;
}

TEST(AcceptFloodTest, ServerOutOfDescriptorsPausesAcceptingAndRecoversByItself) {
#if defined(__SANITIZE_ADDRESS__)
  // NOTE: the sanitizers probe memory through a pipe, so with no descriptor left they report
  // a false "invalid vptr" for the very OSError this test provokes.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  rlimit ours = {};
  ::getrlimit(RLIMIT_NOFILE, &ours);
  if (ours.rlim_cur < 2 * connectionCount) {
    ours.rlim_cur = std::min<rlim_t>(ours.rlim_max, 4 * connectionCount);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  }
  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test::endWithParent(parent);
    ::close(portPipe[0]);
    runLimitedServer(portPipe[1]);
  }
  ::close(portPipe[1]);
  OwnedFd portReader(portPipe[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(portReader.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));

  // Each asks as it connects: a connection that waits on its peer while others wait to be
  // accepted may be ended to make room for them.
  std::vector<OwnedFd> clients;
  for (int i = 0; i < connectionCount; ++i) {
    clients.push_back(connectTo(port));
    writeAll(clients[i].get(), "GET /flood/" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  }
  int answered = collectAnswers(clients, 30s);
  clients.clear();

  EXPECT_TRUE(isAlive(child)) << "the server died under the flood";
  EXPECT_EQ(answered, connectionCount);
  OwnedFd fresh = connectTo(port);
  writeAll(fresh.get(), "GET /fresh HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(readToEnd(fresh.get(), 5s).data.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(isAlive(child));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace dorvale
