// Many connections held open at once against the real binary: ten thousand keep-alive peers
// that all make requests, and two thousand silent ones beside a client that must not notice
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

constexpr std::string_view request = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
// What a test process needs beside its connections: the gtest machinery, pipes, the tree.
constexpr std::size_t spareDescriptors = 200;

class ManyConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.writeFile("www/a.txt", "hello");
    root = tree.path("www");
  }

  // Starts the server and learns the exact answer to `request` from a first connection.
  void startServer() {
    server =
        std::make_unique<ServerProcess>(std::vector<std::string>{"-a:127.0.0.1", "-p:0", root});
    ASSERT_TRUE(server->waitUntilServing()) << server->standardError();
    RawConnection first(server->bannerPort());
    first.send(request);
    expected = first.readResponse();
    ASSERT_TRUE(expected.starts_with("HTTP/1.1 200 OK\r\n")) << expected;
    ASSERT_TRUE(expected.ends_with("\r\n\r\nhello")) << expected;
  }

  TempTree tree;
  std::string root;
  std::unique_ptr<ServerProcess> server;
  std::string expected;
};

TEST_F(ManyConnectionsTest, TenThousandKeepAliveConnectionsAreAllAnsweredWhileAllAreOpen) {
  std::size_t count = 10000;
  // The server inherits our hard limit and raises its soft limit to it; both ends need one
  // descriptor per connection.
  std::size_t limit = raiseOpenFileLimit(count + spareDescriptors);
  if (limit < count + spareDescriptors) {
    count = limit > 2 * spareDescriptors ? limit - spareDescriptors : spareDescriptors;
    std::cout << "the open file limit is " << limit << ": scaled down to " << count
              << " connections" << std::endl;
  }
  startServer();
  std::size_t idleKilobytes = statusKilobytes(server->pid(), "VmRSS").value_or(0);
  std::size_t descriptorsBefore = settledDescriptors(server->pid()).value_or(0);

  ConnectionSwarm swarm(server->bannerPort());
  auto started = Clock::now();
  ASSERT_EQ(swarm.open(count), count);
  EXPECT_EQ(swarm.exchange(request, expected, 3), count) << swarm.lastMismatch();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  // Every connection is still open on the server's side: keep-alive holds them.
  std::optional<std::size_t> descriptorsHeld = openDescriptors(server->pid());
  ASSERT_TRUE(descriptorsHeld.has_value()) << "the server died";
  EXPECT_GE(*descriptorsHeld, descriptorsBefore + count);
  std::size_t peakKilobytes = statusKilobytes(server->pid(), "VmHWM").value_or(0);
  reportFigure("connections held at once", count);
  reportFigure("requests answered", 3 * count);
  reportFigure("time to connect and answer all", took.count(), "ms");
  reportFigure("server resident memory idle", idleKilobytes, "kB");
  reportFigure("server peak resident memory (VmHWM)", peakKilobytes, "kB");
  if (!sanitizedBuild()) {
    // A generous ceiling, far above the few kilobytes a connection costs, that a leak per
    // connection or a buffer grown by an order of magnitude would break through.
    EXPECT_LT(peakKilobytes - idleKilobytes, count * 40);
  }

  swarm.closeAll(CloseHow::Reset);
  EXPECT_LE(waitForDescriptorsAtMost(server->pid(), descriptorsBefore).value_or(0),
            descriptorsBefore);
  RawConnection fresh(server->bannerPort());
  fresh.send(request);
  EXPECT_EQ(fresh.readResponse(), expected);
}

std::chrono::microseconds median(std::vector<std::chrono::microseconds> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

std::chrono::microseconds percentile(std::vector<std::chrono::microseconds> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// `count` requests one after another on `client`, each answer checked; their latencies.
std::vector<std::chrono::microseconds> timeRequests(RawConnection& client, int count,
                                                    const std::string& expected) {
  std::vector<std::chrono::microseconds> latencies;
  for (int i = 0; i < count; ++i) {
    auto sent = Clock::now();
    client.send(request);
    std::string answer = client.readResponse();
    latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent));
    if (answer != expected) {
      ADD_FAILURE() << "request " << i << " got: " << answer;
      break;
    }
  }
  return latencies;
}

TEST_F(ManyConnectionsTest, TwoThousandSilentConnectionsDoNotDelayAnActiveClient) {
  raiseOpenFileLimit(2000 + spareDescriptors);
  startServer();
  RawConnection client(server->bannerPort());
  timeRequests(client, 100, expected);  // warms both ends up
  std::vector<std::chrono::microseconds> alone = timeRequests(client, 1000, expected);
  std::size_t descriptorsBefore = settledDescriptors(server->pid()).value_or(0);

  // Half send nothing at all, half stop in the middle of their request line.
  ConnectionSwarm silent(server->bannerPort());
  ConnectionSwarm halfLine(server->bannerPort());
  ASSERT_EQ(silent.open(1000), 1000u);
  ASSERT_EQ(halfLine.open(1000), 1000u);
  halfLine.sendToAll("GET /a.t");
  // The server has taken every one of them before the measurement starts.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (openDescriptors(server->pid()).value_or(0) < descriptorsBefore + 2000 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(openDescriptors(server->pid()).value_or(0), descriptorsBefore + 2000);

  std::vector<std::chrono::microseconds> beside = timeRequests(client, 1000, expected);
  ASSERT_EQ(beside.size(), 1000u);
  reportFigure("silent connections held", silent.size() + halfLine.size());
  reportFigure("median latency alone", median(alone).count(), "us");
  reportFigure("median latency beside 2000 silent connections", median(beside).count(), "us");
  reportFigure("99th percentile beside them", percentile(beside, 0.99).count(), "us");
  reportFigure("slowest beside them", percentile(beside, 1.0).count(), "us");
  // Behaviour, not a benchmark (bench/ has the figures): the client is served at its own pace
  // beside them. A loop that waited out its idle turn (500 ms) for a ready client, or served
  // the silent peers first, would show in the median; one that starved the client now and
  // then, in the 99th percentile. The bounds leave room for two loaded cores.
  EXPECT_LE(median(beside), median(alone) + std::chrono::milliseconds(50));
  EXPECT_LE(percentile(beside, 0.99), std::chrono::milliseconds(400));

  // The silent ones were held, not dropped: the server still has them all.
  EXPECT_GE(openDescriptors(server->pid()).value_or(0), descriptorsBefore + 2000);
}

}  // namespace
}  // namespace dorvale::test
