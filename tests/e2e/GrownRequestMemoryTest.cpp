// A connection that once carried a huge request must not keep that request's memory while it
// waits for the next one: after the answer, it should cost what an idle connection costs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Figures.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

long residentKilobytes(pid_t pid) {
  std::optional<std::size_t> resident = statusKilobytes(pid, "VmRSS");
  return resident ? static_cast<long>(*resident) : -1;
}

std::string bigBodyPost() {
  constexpr std::size_t bodySize = 8'000'000;
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
         std::string(bodySize, 'b');
}

std::string manyHeaderNamesGet() {
  std::string request = "GET /a.txt HTTP/1.1\r\n";
  for (int i = 0; i < 9999; ++i) {  // with Host, 10000: the most a request may carry
    request += "x-name-" + std::to_string(i) + ": v\r\n";
  }
  return request + "Host: x\r\n\r\n";
}

struct Case {
  const char* what;
  std::string request;
  const char* expectedStatusLine;
  std::size_t connections;
};

// Each connection sends its request, reads the whole answer and then stays open, idle. The
// resident size grows by what the idle connections keep, plus whatever the allocator holds on
// to after the largest request: one request's worth, not one per connection.
TEST(GrownRequestMemoryTest, IdleConnectionsGiveBackWhatTheirLargestRequestGrew) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
  }
  const Case cases[] = {
      // 20 x 8 MB held for good would be 160 MB.
      {"8,000,000-byte bodies", bigBodyPost(), "HTTP/1.1 501 Not Implemented\r\n", 20},
      // 100 header tables of 10,000 names held would be some 65 MB.
      {"10,000 header names", manyHeaderNamesGet(), "HTTP/1.1 200 OK\r\n", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.writeFile("a.txt", "hello");
    ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
    ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
    {
      RawConnection warm(server.bannerPort());  // whatever the first answer allocates once
      warm.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
      warm.readResponse();
    }
    long before = residentKilobytes(server.pid());
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < c.connections; ++i) {
      idle.push_back(std::make_unique<RawConnection>(server.bannerPort(), "127.0.0.1",
                                                     std::chrono::seconds(20)));
      idle.back()->send(c.request);
      ASSERT_TRUE(idle.back()->readResponse().starts_with(c.expectedStatusLine)) << i;
    }
    // The answer is read before the server has given the request back: let it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long growth = residentKilobytes(server.pid()) - before;
    reportFigure(std::string("resident growth, idle after ") + c.what, growth, "KiB");
    EXPECT_LT(growth, 20 * 1024) << growth << " KiB for " << c.connections << " connections";
  }
}

}  // namespace
}  // namespace dorvale::test
