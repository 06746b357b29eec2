// Open connections that wait for their next request must cost the server little memory: no
// receive buffer is held while nothing is unread.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

// The resident size of process `pid` in KiB, -1 when /proc does not tell.
long residentKilobytes(pid_t pid) {
  std::optional<std::size_t> resident = statusKilobytes(pid, "VmRSS");
  return resident ? static_cast<long>(*resident) : -1;
}

std::size_t descriptorCount(pid_t pid) {
  return openDescriptors(pid).value_or(0);
}

// Waits until the server holds at least `count` descriptors, so it has accepted them all.
bool waitForDescriptors(pid_t pid, std::size_t count) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (descriptorCount(pid) >= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(IdleMemoryTest, ConnectionsWaitingForARequestHoldNoReceiveBuffer) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer pads and quarantines every allocation, so resident size says nothing.
  GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
#endif
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Half the connections never send; the other half are served once and then wait.
  const std::size_t count = std::min<std::size_t>(400, (files.rlim_cur - 64) / 2 * 2);
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  {
    RawConnection warm(server.bannerPort());  // whatever the first answer allocates once
    warm.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    warm.readResponse();
  }
  long residentBefore = residentKilobytes(server.pid());

  std::vector<std::unique_ptr<RawConnection>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server.bannerPort()));
    if (i % 2 == 1) {
      connections.back()->send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(bodyOf(connections.back()->readResponse()), "hello");
    }
  }
  // Standard streams, the loop and the listening socket besides the connections.
  ASSERT_TRUE(waitForDescriptors(server.pid(), count + 5))
      << descriptorCount(server.pid()) << " descriptors";
  long growth = residentKilobytes(server.pid()) - residentBefore;
  // A receive buffer of 4000 bytes held per connection would add 3.9 KiB each to what a
  // connection costs anyway; the README gives 10000 idle connections in 22.2 MiB, 2.3 KiB
  // each with the server's own. The bound lies between, well above the README's figure.
  EXPECT_LT(growth * 1024 / static_cast<long>(count), 5 * 1024)
      << growth << " KiB for " << count << " connections";
}

}  // namespace
}  // namespace dorvale::test
