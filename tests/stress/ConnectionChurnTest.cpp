// Connections that come and go without pause, against the real binary: clients that each make
// one request per connection, read the answer and close, over and over. The server must see
// each close as soon as it can take its turn, whatever the backlog of new connections, so
// that it holds about one descriptor per client rather than a pile of closed connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

using namespace std::chrono_literals;

constexpr std::string_view request = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";

// The most descriptors `pid` held, sampled from /proc on a thread of its own until stopped.
class DescriptorPeak {
 public:
  explicit DescriptorPeak(pid_t pid)
      : m_sampler([this, pid] {
          while (!m_stop.load()) {
            std::size_t count = openDescriptors(pid).value_or(0);
            m_peak.store(std::max(m_peak.load(), count));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  DescriptorPeak(const DescriptorPeak&) = delete;
  DescriptorPeak& operator=(const DescriptorPeak&) = delete;
  ~DescriptorPeak() { stop(); }

  std::size_t stop() {
    m_stop.store(true);
    if (m_sampler.joinable()) {
      m_sampler.join();
    }
    return m_peak.load();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_peak{0};
  std::thread m_sampler;
};

TEST(ConnectionChurnTest, OneRequestConnectionsFromManyClientsLeaveNoClosedConnectionHeld) {
  constexpr std::size_t clients = 64;
  constexpr std::size_t connections = 100000;
  // The clients are driven from several threads: one alone would not outrun the server, and
  // a server that is never behind never shows how it shares its turns.
  constexpr std::size_t drivers = 8;
  TempTree tree;
  tree.writeFile("www/a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.path("www")});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection first(server.bannerPort());
  first.send(request);
  std::string expected = first.readResponse();
  ASSERT_TRUE(expected.starts_with("HTTP/1.1 200 OK\r\n")) << expected;

  DescriptorPeak peak(server.pid());
  // Every swarm is made before any thread starts: a thread reads the vector that a later
  // push_back would move.
  std::vector<std::unique_ptr<ConnectionSwarm>> swarms;
  for (std::size_t i = 0; i < drivers; ++i) {
    swarms.push_back(std::make_unique<ConnectionSwarm>(server.bannerPort()));
  }
  std::vector<std::size_t> answered(drivers);
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < drivers; ++i) {
      threads.emplace_back([&, i] {
        answered[i] =
            swarms[i]->churn(request, expected, clients / drivers, connections / drivers, 120s);
      });
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::size_t held = peak.stop();
  reportFigure("one-request connections", connections);
  reportFigure("time they took", took.count(), "ms");
  reportFigure("peak descriptors of the server", held);

  for (std::size_t i = 0; i < drivers; ++i) {
    EXPECT_EQ(answered[i], connections / drivers) << swarms[i]->lastMismatch();
  }
  // Per client: its connection, the file of its answer, the close of its last connection on
  // the way. A server that lets closed connections wait behind new ones climbs into the
  // thousands.
  EXPECT_LE(held, 5 * clients);
  EXPECT_FALSE(server.wait(0ms).has_value()) << server.standardError();
}

}  // namespace
}  // namespace dorvale::test
