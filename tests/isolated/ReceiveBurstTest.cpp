// More connections receiving at once than the ring has provided buffers. Raises the process's
// descriptor limit, hence an executable of its own.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/LoopRunner.h"
#include "support/SocketPair.h"
#include "support/SocketReads.h"

namespace dorvale {
namespace {

// Each pair costs two descriptors; more than the ring's 512 buffers receive in one wait.
constexpr std::size_t connectionCount = 700;

TEST(ReceiveBurstTest, ReceivesBeyondTheProvidedBuffersEachGetTheirOwnBytes) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2 * connectionCount + 64) {
    GTEST_SKIP() << "the hard descriptor limit is " << files.rlim_max;
  }
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  std::vector<SocketPair> pairs;
  std::vector<Future<std::string>> lines;
  for (std::size_t i = 0; i < connectionCount; ++i) {
    pairs.push_back(newSocketPair());
    lines.push_back(receiveLine(pairs.back().socket));
  }
  // Every receive is under way before any bytes come, so that they all finish in one wait.
  runLoopFor(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < connectionCount; ++i) {
    writeAll(pairs[i].peer.get(), "line " + std::to_string(i) + "\n");
  }
  for (std::size_t i = 0; i < connectionCount; ++i) {
    ASSERT_TRUE(runUntilFinished(lines[i])) << "connection " << i;
    EXPECT_EQ(read(lines[i]), "line " + std::to_string(i));
  }
}

}  // namespace
}  // namespace dorvale
