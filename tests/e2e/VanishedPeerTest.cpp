// A peer that resets its connection while requests it pipelined are still unanswered: the
// answer the server is sending finds it gone, and the requests after it are neither read,
// handled nor logged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/ServerProcess.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

std::size_t loggedRequests(const ServerProcess& server) {
  std::string output = server.standardOutput();
  return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) - 5;  // banner
}

// The number of requests logged once it has stayed the same for `quiet`.
std::size_t settledLoggedRequests(const ServerProcess& server, std::chrono::milliseconds quiet) {
  std::size_t count = loggedRequests(server);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t now = loggedRequests(server);
    if (now != count) {
      count = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return count;
}

// A connection that takes little in: the server's answers soon wait for room, with many
// requests of the client still unread behind them.
OwnedFd connectWithSmallReceiveBuffer(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int size = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  return fd;
}

TEST(VanishedPeerTest, RequestsPipelinedBeforeAResetAreNotHandledOnceASendFindsThePeerGone) {
  TempTree tree;
  tree.writeFile("f.bin", std::string(64 * 1024, 'f'));
  ServerProcess server({"-l", "-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  OwnedFd client = connectWithSmallReceiveBuffer(server.bannerPort());

  // As many requests as the connection takes before the server stops reading, and no answer
  // read: the server is left waiting to send one, with the rest unread in its buffers.
  const std::string request = "GET /f.bin HTTP/1.1\r\n\r\n";
  std::string requests;
  for (int i = 0; i < 2000; ++i) {
    requests += request;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t written = 0;
  for (auto since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < until;) {
    ssize_t sent = ::send(client.get(), requests.data(), requests.size(), MSG_DONTWAIT);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(300)) {
      break;  // nothing more taken for a while: the server waits to send
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::size_t pipelined = written / request.size();
  std::size_t beforeReset = settledLoggedRequests(server, std::chrono::milliseconds(300));
  ASSERT_GT(pipelined, beforeReset + 100) << "the server read them all: nothing to show";

  resetConnection(std::move(client));
  std::size_t afterReset = settledLoggedRequests(server, std::chrono::milliseconds(500));
  // The request whose answer found the peer gone was logged before the reset.
  EXPECT_LE(afterReset, beforeReset + 1)
      << pipelined << " requests pipelined, " << beforeReset << " logged before the reset";
}

}  // namespace
}  // namespace dorvale::test
