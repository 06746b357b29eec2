// Clients that pipeline thousands of requests and reset without reading a single answer: once
// they are gone, the real binary must not go on reading, answering and sending their requests
// into the void for seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Figures.h"
#include "support/ProcessStatus.h"
#include "support/ServerProcess.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale::test {
namespace {

using Clock = std::chrono::steady_clock;

// The processor time `pid` has used, user and system, in clock ticks.
long processorTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) {  // utime, stime
      ticks += std::stol(field);
    }
    if (i == 15) {
      break;
    }
  }
  return ticks;
}

// Seconds from now until `pid` has used no more than a tenth of a processor over 300 ms.
double secondsUntilIdle(pid_t pid, std::chrono::seconds limit) {
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  auto start = Clock::now();
  auto lastBusy = start;
  for (long ticks = processorTicks(pid); Clock::now() - start < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long now = processorTicks(pid);
    if ((now - ticks) * 10 > ticksPerSecond * 3 / 10) {
      lastBusy = Clock::now();
    } else {
      break;
    }
    ticks = now;
  }
  return std::chrono::duration<double>(lastBusy - start).count();
}

TEST(VanishedPipelinersTest, ServerIsIdleSoonAfterAThousandPipeliningClientsReset) {
  constexpr std::size_t clients = 1000;
  constexpr int requestsEach = 10000;
  if (raiseOpenFileLimit(clients + 200) < clients + 200) {
    GTEST_SKIP() << "the open-file limit is below " << clients + 200;
  }
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  std::string requests;
  for (int i = 0; i < requestsEach; ++i) {
    requests += "GET /a.txt HTTP/1.1\r\n\r\n";
  }
  std::vector<OwnedFd> connections;
  for (std::size_t i = 0; i < clients; ++i) {
    connections.push_back(connectTo(server.bannerPort()));
  }
  // Every client writes its requests as far as the connection takes them, reading nothing.
  std::vector<std::size_t> written(clients, 0);
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < clients; ++i) {
      if (written[i] == requests.size()) {
        continue;
      }
      ssize_t sent = ::send(connections[i].get(), requests.data() + written[i],
                            requests.size() - written[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        written[i] += static_cast<std::size_t>(sent);
        progress = true;
      }
    }
  }
  for (OwnedFd& connection : connections) {
    resetConnection(std::move(connection));
  }
  double busy = secondsUntilIdle(server.pid(), std::chrono::seconds(60));
  reportFigure("seconds busy after 1000 pipelining clients reset", busy, "s");
  EXPECT_LT(busy, 5.0);
}

}  // namespace
}  // namespace dorvale::test
