// A short session against the real binary under Valgrind's memcheck: every kind of answer,
// refusals, pipelining and a reset in the middle of an answer, then Ctrl+C. Memcheck must
// report no invalid access and no leak. The server never returns from main (Ctrl+C ends it
// with _exit), so memory still held by live connections counts as reachable; only blocks that
// nothing points to any more are leaks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/OwnedFd.h"
#include "support/Figures.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using namespace std::chrono_literals;

// The valgrind program on PATH; empty when there is none.
std::string findValgrind() {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::string candidate = directory + "/valgrind";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every kind of exchange the server has, on a few connections.
void runSession(std::uint16_t port) {
  {
    RawConnection keepAlive(port, "127.0.0.1", 20s);
    // A file, a listing, a missing path, a method that is not served, pipelined.
    keepAlive.send(
        "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /sub/ HTTP/1.1\r\n\r\n"
        "GET /missing%20file HTTP/1.1\r\n\r\n"
        "HEAD / HTTP/1.1\r\n\r\n"
        "GET /../secret.txt HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(keepAlive.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(keepAlive.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(keepAlive.readResponse().starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(keepAlive.readResponseHead().starts_with("HTTP/1.1 501 Not Implemented\r\n"));
    EXPECT_TRUE(keepAlive.readResponse().starts_with("HTTP/1.1 404 Not Found\r\n"));
    // A POST with an expectation and a body.
    keepAlive.send("POST /a.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(keepAlive.readSome(64), "HTTP/1.1 100 Continue\r\n\r\n");
    keepAlive.send("body");
    EXPECT_TRUE(keepAlive.readResponse().starts_with("HTTP/1.1 501 Not Implemented\r\n"));
  }
  // Refused request lines and framing, a line too long, a body cut short, an HTTP/1.0 request:
  // each ends its connection.
  for (const char* refused : {"get / HTTP/1.1\r\n", "GET / HTTQ/1.1\r\n",
                              "GET / HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\n",
                              "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
    EXPECT_TRUE(sendAndReadAll(port, refused).starts_with("HTTP/1.1 400 Bad Request\r\n"))
        << refused;
  }
  EXPECT_TRUE(sendAndReadAll(port, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"));
  {
    RawConnection shortBody(port, "127.0.0.1", 20s);
    shortBody.send("GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    ::shutdown(shortBody.descriptor(), SHUT_WR);
    EXPECT_TRUE(shortBody.readUntilClose().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  EXPECT_TRUE(
      sendAndReadAll(port, "GET /sub/one.txt HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // Peers that reset in the middle of a large answer, or before they send anything.
  for (int i = 0; i < 5; ++i) {
    RawConnection resetting(port, "127.0.0.1", 20s);
    resetting.send("GET /large.bin HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(resetting.readSome(1000).empty());
    resetting.reset();
    RawConnection(port).reset();
  }
  // A last one stays open and silent until Ctrl+C.
}

// One request whose outcome does not matter: the server may be ending meanwhile.
void requestQuietly(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit = {2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  const char request[] = "GET /a.txt HTTP/1.0\r\n\r\n";
  if (::send(fd.get(), request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
    char answer[512];
    [[maybe_unused]] ssize_t received = ::recv(fd.get(), answer, sizeof answer, 0);
  }
}

TEST(MemcheckTest, ShortSessionUnderMemcheckHasNoInvalidAccessAndNoLeak) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "memcheck cannot run a binary built with AddressSanitizer";
  }
  std::string valgrind = findValgrind();
  ASSERT_FALSE(valgrind.empty()) << "valgrind is not installed";
  TempTree tree;
  tree.writeFile("secret.txt", "outside");
  tree.writeFile("www/a.txt", "hello");
  tree.writeFile("www/sub/one.txt", "1");
  tree.writeFile("www/large.bin", std::string(4 << 20, 'x'));
  std::string log = tree.path("memcheck.log");

  ServerProcess server({"--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite",
                        "--errors-for-leak-kinds=definite", "--track-fds=no", "--log-file=" + log,
                        DORVALE_BINARY, "-a:127.0.0.1", "-p:0", tree.path("www")},
                       "", valgrind);
  ASSERT_TRUE(server.waitUntilServing(60s)) << server.standardError() << readFile(log);
  runSession(server.bannerPort());
  RawConnection silent(server.bannerPort());
  std::this_thread::sleep_for(200ms);

  server.sendSignal(SIGINT);
  // NOTE: valgrind keeps signals blocked during a system call it does not know to block, as
  // io_uring_enter, and hands them over only at the end of a time slice of the program's own,
  // which an idle server may take minutes to run. Requests give it its slices.
  std::optional<ProcessEnd> end = server.wait(2s);
  for (int attempt = 0; attempt < 30 && !end; ++attempt) {
    requestQuietly(server.bannerPort());
    end = server.wait(2s);
  }
  std::string report = readFile(log);
  ASSERT_TRUE(end.has_value()) << report;
  EXPECT_EQ(*end, ProcessEnd::exited(0)) << report;
  EXPECT_TRUE(server.standardOutput().ends_with("\nExiting...\n"));
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  std::smatch lost;
  if (std::regex_search(report, lost, std::regex("definitely lost: ([0-9,]+) bytes"))) {
    EXPECT_EQ(lost[1], "0") << report;
  }
  std::smatch reachable;
  if (std::regex_search(report, reachable, std::regex("still reachable: ([0-9,]+) bytes"))) {
    std::cout << "[ FIGURE   ] memcheck still reachable at Ctrl+C: " << reachable[1] << " bytes"
              << std::endl;
  }
}

}  // namespace
}  // namespace dorvale::test
