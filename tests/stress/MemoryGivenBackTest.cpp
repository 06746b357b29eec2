// What a burst makes the server hold must go back once the burst is over: after storms of
// peers that connect and reset, and after big listings whose clients never read them, the
// resident size returns to within a few MiB of where it was. Nor may unread listings hold a
// page each while they wait.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/OwnedFd.h"
#include "support/ConnectionSwarm.h"
#include "support/Figures.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using namespace std::chrono_literals;

// "Within a few MiB": more than the allocator's and the kernel's page-sized rounding after
// thousands of connections and the code they ran once, far less than what a storm or the
// unread pages hold when kept.
constexpr long slackKilobytes = 2 * 1024;

long residentKilobytes(pid_t pid) {
  return static_cast<long>(statusKilobytes(pid, "VmRSS").value_or(0));
}

// The resident size once the server has had its chance to give memory back: it does so at a
// quiet moment of its loop, at most once a second.
long residentOnceQuiet(pid_t pid) {
  std::this_thread::sleep_for(2s);
  return residentKilobytes(pid);
}

// The same, with three more seconds for a server that is not back within `slackKilobytes` of
// `start` by then.
long residentAfterSettling(pid_t pid, long start) {
  long resident = residentOnceQuiet(pid);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (resident - start > slackKilobytes && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    resident = residentKilobytes(pid);
  }
  return resident;
}

// A server on a tree with one small file, warmed by one answer (whatever the first answer
// allocates once).
struct WarmServer {
  explicit WarmServer(const TempTree& tree) : process({"-a:127.0.0.1", "-p:0", tree.root()}) {
    EXPECT_TRUE(process.waitUntilServing()) << process.standardError();
    RawConnection warm(process.bannerPort());
    warm.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    warm.readResponse();
  }
  ServerProcess process;
};

const char* loopName() {
  return DORVALE_LOOP_EPOLL ? "epoll" : "ring";
}

TEST(MemoryGivenBackTest, StormsOfResetPeersLeaveTheResidentSizeWhereItWas) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
  }
  constexpr std::size_t peers = 5000;
  if (raiseOpenFileLimit(peers + 200) < peers + 200) {
    GTEST_SKIP() << "the file limit does not allow " << peers << " connections";
  }
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  WarmServer server(tree);
  const pid_t pid = server.process.pid();
  const std::size_t idleDescriptors = settledDescriptors(pid).value_or(0);
  const long start = residentOnceQuiet(pid);
  reportFigure(std::string(loopName()) + " resident before the storms", start, "KiB");

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    {
      ConnectionSwarm storm(server.process.bannerPort());
      ASSERT_EQ(storm.open(peers), peers);
      // Every peer accepted before it resets, so that the server has held them all at once.
      ASSERT_TRUE(waitForDescriptorsAtLeast(pid, idleDescriptors + peers).value_or(0) >=
                  idleDescriptors + peers);
      storm.closeAll(CloseHow::Reset);
    }
    ASSERT_LE(waitForDescriptorsAtMost(pid, idleDescriptors, 10s).value_or(peers), idleDescriptors);
    long after = residentAfterSettling(pid, start);
    reportFigure(std::string(loopName()) + " resident after storm " + std::to_string(round), after,
                 "KiB");
    EXPECT_LE(after - start, slackKilobytes) << "round " << round;
  }
  // Still serving as before.
  RawConnection client(server.process.bannerPort());
  client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readResponse()), "hello");
}

// A client that asks for `target` with a small receive window and then reads nothing.
OwnedFd unreadRequest(std::uint16_t port, const std::string& target) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int window = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << errno;
    return OwnedFd();
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

void resetAndClose(OwnedFd& fd) {
  linger abort{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd = OwnedFd();
}

// The most a socket's send buffer may grow to (tcp_wmem), which the kernel holds for a client
// that does not read: the server holds what goes past it.
std::size_t largestSendBuffer() {
  std::size_t least = 0;
  std::size_t initial = 0;
  std::size_t most = 4 * 1024 * 1024;
  if (FILE* limits = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    if (std::fscanf(limits, "%zu %zu %zu", &least, &initial, &most) != 3) {
      most = 4 * 1024 * 1024;
    }
    std::fclose(limits);
  }
  return most;
}

TEST(MemoryGivenBackTest, UnreadBigListingsHoldLittleAndGiveItBack) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
  }
  // Entries named by 200 bytes make items of some 450 bytes: a page of twice what the kernel
  // holds of it, so that a client that does not read would leave the server holding some 4 MB
  // (with the usual 4 MiB send buffer), 80 MB for 20 clients.
  constexpr std::size_t itemBytes = 450;
  const std::size_t entries = std::min<std::size_t>(2 * largestSendBuffer() / itemBytes, 60000);
  constexpr std::size_t clients = 20;
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  std::string directory = tree.makeDir("big");
  for (std::size_t i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06zu-", i);
    std::string path = directory + "/" + name + std::string(193, 'n');
    OwnedFd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid()) << path;
  }
  WarmServer server(tree);
  const pid_t pid = server.process.pid();
  // One listing read whole, so that what one answer allocates once is counted in the start.
  std::string page;
  {
    RawConnection reader(server.process.bannerPort(), "127.0.0.1", 20s);
    reader.send("GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n");
    page = reader.readResponse();
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  }
  const std::size_t idleDescriptors = settledDescriptors(pid).value_or(0);
  const long start = residentOnceQuiet(pid);
  reportFigure(std::string(loopName()) + " resident before the unread listings", start, "KiB");

  std::vector<OwnedFd> unread;
  for (std::size_t i = 0; i < clients; ++i) {
    unread.push_back(unreadRequest(server.process.bannerPort(), "/big/"));
  }
  // The server has answered as far as the clients' windows let it.
  std::this_thread::sleep_for(1500ms);
  long waiting = residentKilobytes(pid);
  reportFigure(
      std::string(loopName()) + " resident while " + std::to_string(clients) + " listings wait",
      waiting, "KiB");
  // A piece of the page each, and the directory's read buffer: far less than a page each.
  EXPECT_LE(waiting - start, 10 * 1024);

  // A reader meanwhile gets the same page, byte for byte, and the answer it asked for next.
  {
    RawConnection reader(server.process.bannerPort(), "127.0.0.1", 20s);
    reader.send("GET /big/ HTTP/1.1\r\nHost: x\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reader.readResponse() == page);
    EXPECT_EQ(bodyOf(reader.readResponse()), "hello");
  }

  for (OwnedFd& fd : unread) {
    resetAndClose(fd);
  }
  ASSERT_LE(waitForDescriptorsAtMost(pid, idleDescriptors, 10s).value_or(clients), idleDescriptors);
  long after = residentAfterSettling(pid, start);
  reportFigure(std::string(loopName()) + " resident after the unread listings", after, "KiB");
  EXPECT_LE(after - start, slackKilobytes);
}

}  // namespace
}  // namespace dorvale::test
