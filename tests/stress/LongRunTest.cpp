// The real binary over a long run: one keep-alive connection that makes a hundred thousand
// requests without the server's memory growing, and Ctrl+C in the middle of a load.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

using namespace std::chrono_literals;

constexpr std::string_view fileRequest = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view listingRequest = "GET /sub/ HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view missingRequest = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";

class LongRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.writeFile("www/a.txt", "hello");
    tree.writeFile("www/sub/one.txt", "1");
    tree.writeFile("www/sub/two.txt", "2");
    root = tree.path("www");
  }

  TempTree tree;
  std::string root;
};

// `batches` times: `batch` requests written at once (a file, a listing, a missing path in
// turn), then their answers read and compared with the first answers of each kind. The
// number of answers that matched.
int pipelineRequests(RawConnection& connection, int batches, int batch,
                     const std::vector<std::string>& expected) {
  const std::string_view kinds[] = {fileRequest, listingRequest, missingRequest};
  std::string requests;
  for (int i = 0; i < batch; ++i) {
    requests += kinds[i % 3];
  }
  int matched = 0;
  for (int round = 0; round < batches; ++round) {
    connection.send(requests);
    for (int i = 0; i < batch; ++i) {
      matched += connection.readResponse() == expected[i % 3];
    }
  }
  return matched;
}

TEST_F(LongRunTest, HundredThousandRequestsOnOneConnectionLeaveTheServerMemoryFlat) {
  ServerProcess server({"-a:127.0.0.1", "-p:0", root});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection connection(server.bannerPort(), "127.0.0.1", 10s);
  std::vector<std::string> expected;
  for (std::string_view request : {fileRequest, listingRequest, missingRequest}) {
    connection.send(request);
    expected.push_back(connection.readResponse());
  }
  ASSERT_TRUE(expected[0].starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(expected[1].starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(expected[2].starts_with("HTTP/1.1 404 Not Found\r\n"));

  // Warm-up: the allocator's pools and the loop's tables reach their working size.
  constexpr int batch = 50;
  ASSERT_EQ(pipelineRequests(connection, 20, batch, expected), 20 * batch);
  std::size_t warmKilobytes = statusKilobytes(server.pid(), "VmRSS").value_or(0);
  int answered = pipelineRequests(connection, 100000 / batch, batch, expected);
  std::size_t afterKilobytes = statusKilobytes(server.pid(), "VmRSS").value_or(0);

  reportFigure("requests answered on one connection", answered);
  reportFigure("server resident memory after warm-up", warmKilobytes, "kB");
  reportFigure("server resident memory after 100000 requests", afterKilobytes, "kB");
  EXPECT_EQ(answered, 100000);
  if (!sanitizedBuild()) {
    // Flat: a leak of even 8 bytes a request would show as 800 kB.
    EXPECT_LE(afterKilobytes, warmKilobytes + 256);
  }
}

TEST_F(LongRunTest, CtrlCInTheMiddleOfALoadPrintsExitingAndEndsWithStatusZero) {
  ServerProcess server({"-a:127.0.0.1", "-p:0", root});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  std::uint16_t port = server.bannerPort();

  // Eight clients hammer the server until it goes away under them.
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([port, &answered] {
      try {
        for (;;) {
          RawConnection connection(port, "127.0.0.1", 2s);
          for (int request = 0; request < 20; ++request) {
            connection.send(request % 2 == 0 ? fileRequest : listingRequest);
            connection.readResponse();
            ++answered;
          }
        }
      } catch (const std::runtime_error&) {
        // The server has gone: this client's work is over.
      }
    });
  }
  // Bounded: clients that get no answers fail the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered < 2000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(answered.load(), 2000) << "the load never got going";
  server.sendSignal(SIGINT);
  std::optional<ProcessEnd> end = server.wait(10s);
  for (std::thread& client : clients) {
    client.join();
  }
  reportFigure("answers before Ctrl+C", answered.load());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, ProcessEnd::exited(0));
  EXPECT_TRUE(server.standardOutput().ends_with("\nExiting...\n")) << server.standardOutput();
  EXPECT_EQ(server.standardError(), "");
}

}  // namespace
}  // namespace dorvale::test
