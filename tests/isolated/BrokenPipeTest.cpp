// A process that uses the HTTP layer without any signal handling of its own must survive a
// peer that goes away while a file is sent to it. sendfile(2) has no MSG_NOSIGNAL: a send to
// a connection that the peer has reset raises SIGPIPE, whose default ends the process. This
// executable sets SIGPIPE to its default itself, as a program that never heard of it would
// have it, hence an executable of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "http/Response.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale {
namespace {

constexpr std::size_t fileSize = 16 * 1024 * 1024;

// Answers every request with the whole of the file at `path`, through sendfile.
Future<void> sendWholeFile(const Request& request, std::string path) {
  HttpHeaders headers = newHttpHeaders({{"Content-Type", "application/octet-stream"}});
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  co_await respondFile(request, 200, headers, std::move(file), fileSize);
}

TEST(BrokenPipeTest, AFileSentToAPeerThatWentAwayDoesNotEndTheProcess) {
  ::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left us with
  test::TempTree tree;
  const std::string path = tree.writeFile("big.bin", std::string(fileSize, 'f'));
  TestServer server([path](const Request& request) { return sendWholeFile(request, path); });
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    // Gone at once: the server's first bytes meet a closed socket, which answers with a reset
    // while the server's side is half closed (the reset then reads as EPIPE).
    OwnedFd closed = connectTo(server.port());
    writeAll(closed.get(), request);
    closed.reset();
    // Gone under way: reset after the first bytes of the answer.
    OwnedFd reset = connectTo(server.port());
    writeAll(reset.get(), request);
    EXPECT_FALSE(readUpTo(reset.get(), 1000).empty());
    resetConnection(std::move(reset));
  }
  // Still serving, and in this very process.
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
      std::to_string(fileSize) + "\r\n\r\n";
  OwnedFd last = connectTo(server.port());
  writeAll(last.get(), request);
  std::string answer = readUpTo(last.get(), head.size() + fileSize, std::chrono::seconds(20));
  EXPECT_EQ(answer.size(), head.size() + fileSize);
  EXPECT_TRUE(answer.starts_with(head));
  EXPECT_TRUE(answer.ends_with(std::string(1000, 'f')));
}

}  // namespace
}  // namespace dorvale
