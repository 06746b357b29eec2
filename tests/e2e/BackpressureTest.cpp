// A client that sends and never reads must not make the server hold its answers without end.

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

TEST(BackpressureTest, RefusedLinesFromAPeerThatNeverReadsDoNotPileUpAnswers) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.
  GTEST_SKIP() << "resident size is not measured under AddressSanitizer";
#endif
  TempTree tree;
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing());
  long before = residentKilobytes(server.pid());
  RawConnection connection(server.bannerPort());
  int small = 4096;
  ::setsockopt(connection.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(connection.descriptor(), F_SETFL, O_NONBLOCK);

  // Each three-byte line is a request line with an unknown method: a 400 answer of 62 bytes.
  std::string lines;
  for (int i = 0; i < 20000; ++i) {
    lines += "x\r\n";
  }
  long sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end && sent < 200'000'000) {
    ssize_t n = ::send(connection.descriptor(), lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    }
  }
  long resident = residentKilobytes(server.pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(resident - before, 16 * 1024) << "after " << sent << " bytes sent";
}

}  // namespace
}  // namespace dorvale::test
