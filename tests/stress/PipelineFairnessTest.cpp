// One connection that pipelines a flood of requests while it reads the answers must not keep
// the server from another client's single requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/Figures.h"
#include "support/ServerProcess.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale::test {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

const std::string request = "GET /a.txt HTTP/1.1\r\n\r\n";
const std::string answer =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\nhello";

// The times of single requests on one kept connection, each sent once the last is answered,
// for `duration` or until `stop` is set.
std::vector<Milliseconds> singleRequests(std::uint16_t port, std::chrono::milliseconds duration,
                                         const std::atomic<bool>& stop) {
  OwnedFd client = connectTo(port);
  std::vector<Milliseconds> times;
  Clock::time_point end = Clock::now() + duration;
  while (Clock::now() < end && !stop) {
    Clock::time_point start = Clock::now();
    writeAll(client.get(), request);
    if (readUpTo(client.get(), answer.size(), std::chrono::seconds(10)) != answer) {
      ADD_FAILURE() << "a single request was not answered";
      break;
    }
    times.push_back(Clock::now() - start);
  }
  return times;
}

Milliseconds median(std::vector<Milliseconds> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? Milliseconds(0) : times[times.size() / 2];
}

TEST(PipelineFairnessTest, SingleRequestsBesideAPipelinedFloodAreAnsweredAsFastAsWithout) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  std::uint16_t port = server.bannerPort();
  std::atomic<bool> never = false;
  Milliseconds unloaded = median(singleRequests(port, std::chrono::milliseconds(500), never));

  constexpr std::size_t floodRequests = 100000;
  OwnedFd flood = connectTo(port);
  std::atomic<bool> floodDone = false;
  std::size_t floodBytes = 0;
  Clock::time_point floodStart = Clock::now();
  Milliseconds floodTime{};
  std::thread reader([&] {
    floodBytes =
        readUpTo(flood.get(), floodRequests * answer.size(), std::chrono::seconds(60)).size();
    floodTime = Clock::now() - floodStart;
    floodDone = true;
  });
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < 1000; ++i) {
      batch += request;
    }
    for (std::size_t sent = 0; sent < floodRequests; sent += 1000) {
      writeAll(flood.get(), batch);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the flood under way
  std::vector<Milliseconds> loaded =
      singleRequests(port, std::chrono::milliseconds(1500), floodDone);
  bool floodStillRunning = !floodDone;
  writer.join();
  reader.join();

  reportFigure("unloaded median", unloaded.count(), "ms");
  reportFigure("loaded median", median(loaded).count(), "ms");
  reportFigure("loaded max",
               loaded.empty() ? 0.0 : std::max_element(loaded.begin(), loaded.end())->count(),
               "ms");
  reportFigure("loaded requests", loaded.size());
  reportFigure("flood time", floodTime.count(), "ms");
  EXPECT_EQ(floodBytes, floodRequests * answer.size());
  // The flood must still run for the figures to mean anything; on a machine so fast that it
  // ended first, the test has nothing to say.
  if (!floodStillRunning && loaded.size() < 20) {
    GTEST_SKIP() << "the flood ended before the single client could measure";
  }
  // Generous: without a turn between pipelined requests the median was 55 ms.
  EXPECT_LT(median(loaded).count(), unloaded.count() + 10.0);
  EXPECT_GE(loaded.size(), 50u);
}

}  // namespace
}  // namespace dorvale::test
