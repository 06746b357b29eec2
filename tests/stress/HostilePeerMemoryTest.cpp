// What peers that never finish their requests make the real binary hold: heads of thousands of
// long lines, and bodies of nearly the size they declare. Neither may cost more than a small
// buffer per connection, whatever the peer sends.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Figures.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale::test {
namespace {

long residentKilobytes(pid_t pid) {
  std::optional<std::size_t> resident = statusKilobytes(pid, "VmRSS");
  return resident ? static_cast<long>(*resident) : -1;
}

// Starts `peers` connections that each send `pieces(0)`, `pieces(1)`, ... until a piece is empty
// or the server stops taking them, and then stay open, their requests unfinished. The largest
// growth of the server's resident size seen meanwhile and shortly after, in KiB.
long residentGrowthWhile(std::size_t peers, const std::function<std::string(std::size_t)>& pieces) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  EXPECT_TRUE(server.waitUntilServing()) << server.standardError();
  {
    RawConnection warm(server.bannerPort());  // whatever the first answer allocates once
    warm.send("GET /a.txt HTTP/1.1\r\n\r\n");
    warm.readResponse();
  }
  long before = residentKilobytes(server.pid());
  std::vector<OwnedFd> connections;
  for (std::size_t i = 0; i < peers; ++i) {
    connections.push_back(connectTo(server.bannerPort()));
  }
  std::atomic<std::size_t> sending = peers;
  std::vector<std::thread> senders;
  for (OwnedFd& connection : connections) {
    senders.emplace_back([&, fd = connection.get()] {
      for (std::size_t i = 0;; ++i) {
        std::string piece = pieces(i);
        if (piece.empty() || ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
          break;  // all sent, or the server has closed
        }
      }
      --sending;
    });
  }
  long peak = before;
  auto quietUntil = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < quietUntil) {
    peak = std::max(peak, residentKilobytes(server.pid()));
    if (sending == 0 && quietUntil == std::chrono::steady_clock::time_point::max()) {
      quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  return peak - before;
}

TEST(HostilePeerMemoryTest, EndlessHeadsOfLongDistinctLinesCostLittle) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
  }
  // 8 peers, each 9,000 distinct header lines of 8 KiB: 72 MB of head apiece.
  long growth = residentGrowthWhile(8, [](std::size_t i) -> std::string {
    if (i == 0) {
      return "GET /a.txt HTTP/1.1\r\n";
    }
    if (i > 9000) {
      return "";
    }
    std::string name = "x-" + std::to_string(i) + ": ";
    return name + std::string(8192 - name.size(), 'v') + "\r\n";
  });
  reportFigure("resident growth, 8 peers sending 9,000 distinct 8 KiB header lines", growth, "KiB");
  EXPECT_LT(growth, 32 * 1024);
}

TEST(HostilePeerMemoryTest, EndlessHeadsOfManyShortNamesCostAboutWhatWasSent) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
  }
  // 200 peers, each a head inside every limit but unfinished: 9,999 distinct short names, some
  // 78 KB apiece, 16 MB in all. A table entry for every name held some fifteen times that.
  std::string head = "GET /a.txt HTTP/1.1\r\n";
  for (int i = 0; i < 9999; ++i) {
    head += 'n';
    head += std::to_string(i);
    head += ": v\r\n";
  }
  long growth = residentGrowthWhile(
      200, [&head](std::size_t i) -> std::string { return i == 0 ? head : ""; });
  reportFigure("resident growth, 200 peers sending 9,999 distinct short header names", growth,
               "KiB");
  EXPECT_LT(growth, 96 * 1024);
}

TEST(HostilePeerMemoryTest, BodiesThatNeverEndCostLittle) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
  }
  // 20 peers, each declaring 8,000,000 bytes and sending 7,900,000 of them.
  constexpr std::size_t piece = 100'000;
  long growth = residentGrowthWhile(20, [](std::size_t i) -> std::string {
    if (i == 0) {
      return "POST / HTTP/1.1\r\nContent-Length: 8000000\r\n\r\n";
    }
    return i <= 7'900'000 / piece ? std::string(piece, 'b') : "";
  });
  reportFigure("resident growth, 20 peers sending 7,900,000 of 8,000,000 declared body bytes",
               growth, "KiB");
  EXPECT_LT(growth, 16 * 1024);
}

}  // namespace
}  // namespace dorvale::test
