// Descriptors under pressure, against the real binary: a server held to 256 open files while a
// thousand connections come and go at once, a thousand peers that each want a file of their
// own from a server held to a few dozen, and a thousand peers that reset their connection in
// the middle of a large answer.

#include <gtest/gtest.h>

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
using namespace std::chrono_literals;

constexpr std::string_view smallRequest = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::size_t largeSize = 16 << 20;

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.writeFile("secret.txt", "outside");
    tree.writeFile("www/a.txt", "hello");
    tree.writeFile("www/large.bin", std::string(largeSize, 'x'));
    root = tree.path("www");
    raiseOpenFileLimit(1000 + 200);
  }

  // The answer to smallRequest on a new connection, within `limit` (empty when none came).
  std::string freshAnswer(std::uint16_t port, std::chrono::milliseconds limit) {
    try {
      RawConnection connection(port, "127.0.0.1", limit);
      connection.send(smallRequest);
      return connection.readResponse();
    } catch (const std::runtime_error& error) {
      return std::string("no answer: ") + error.what();
    }
  }

  TempTree tree;
  std::string root;
};

TEST_F(DescriptorLimitTest, ServerLimitedTo256FilesOutlivesAThousandConnectionsAndAnswersAtOnce) {
  if (sanitizedBuild()) {
    // NOTE: UndefinedBehaviorSanitizer checks a vptr by probing memory through a pipe; with no
    // descriptor left it reports a false "invalid vptr" for the very OSError of EMFILE.
    GTEST_SKIP() << "needs a build without sanitizers";
  }
  // The shell sets the soft and the hard limit, so the server cannot raise its own.
  ServerProcess server(
      {"-c", "ulimit -n 256 && exec \"$0\" \"$@\"", DORVALE_BINARY, "-a:127.0.0.1", "-p:0", root},
      "", "/bin/sh");
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  std::uint16_t port = server.bannerPort();
  ASSERT_TRUE(freshAnswer(port, 1s).starts_with("HTTP/1.1 200 OK\r\n"));

  ConnectionSwarm swarm(port);
  ASSERT_EQ(swarm.open(1000, 30s, 1000), 1000u);
  // The server takes what it can hold, up to its limit, and goes on living at it; the rest
  // wait in the kernel's backlog. A server that stopped accepting at the first EMFILE, or
  // spent descriptors elsewhere, would not get there.
  std::size_t held = waitForDescriptorsAtLeast(server.pid(), 250, 20s).value_or(0);
  reportFigure("descriptors the limited server held with 1000 peers", held);
  EXPECT_GE(held, 250u);
  swarm.closeAll(CloseHow::Orderly);

  auto closed = Clock::now();
  std::string answer = freshAnswer(port, 10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  reportFigure("first answer after the thousand closed", took.count(), "ms");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_FALSE(server.wait(0ms).has_value()) << server.standardError();
  EXPECT_EQ(server.standardError(), "");
}

TEST_F(DescriptorLimitTest, AThousandPeersEachGetTheirOwnFileFromAServerShortOfDescriptors) {
  if (sanitizedBuild()) {
    // NOTE: as above, the sanitizers' runtime cannot check an object without a descriptor.
    GTEST_SKIP() << "needs a build without sanitizers";
  }
  constexpr int peers = 1000;
  for (int i = 0; i < peers; ++i) {
    tree.writeFile("www/f" + std::to_string(i) + ".txt", "file number " + std::to_string(i));
  }
  for (int descriptorLimit : {64, 256}) {
    SCOPED_TRACE("open file limit " + std::to_string(descriptorLimit));
    ServerProcess server({"--nofile=" + std::to_string(descriptorLimit), DORVALE_BINARY,
                          "-a:127.0.0.1", "-p:0", root},
                         "", "/usr/bin/prlimit");
    ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
    // Every peer asks as it connects (one that waited on its peer could be ended to make room
    // for the others): the backlog holds far more connections than the server has
    // descriptors, and each accepted one needs another for its file.
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < peers; ++i) {
      connections.push_back(std::make_unique<RawConnection>(server.bannerPort(), "127.0.0.1", 20s));
      connections.back()->send("GET /f" + std::to_string(i) +
                               ".txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    int whole = 0;
    int serverErrors = 0;
    for (int i = 0; i < peers; ++i) {
      std::string answer = connections[static_cast<std::size_t>(i)]->readUntilClose();
      serverErrors += answer.starts_with("HTTP/1.1 500 ");
      whole += answer.starts_with("HTTP/1.1 200 OK\r\n") &&
               bodyOf(answer) == "file number " + std::to_string(i);
    }
    std::string limit = " (limit " + std::to_string(descriptorLimit) + ")";
    reportFigure("answers of 500" + limit, serverErrors);
    reportFigure("files answered whole" + limit, whole);
    EXPECT_EQ(whole, peers);
    EXPECT_FALSE(server.wait(0ms).has_value()) << server.standardError();
  }
}

TEST_F(DescriptorLimitTest, PeersThatResetInTheMiddleOfALargeAnswerLeaveNoDescriptorBehind) {
  ServerProcess server({"-a:127.0.0.1", "-p:0", root});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  std::uint16_t port = server.bannerPort();
  std::size_t before = settledDescriptors(server.pid()).value_or(0);

  std::string largeRequest = "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  int midAnswer = 0;
  for (int i = 0; i < 1000; ++i) {
    RawConnection peer(port);
    peer.send(largeRequest);
    // Most peers take part of the answer first; every tenth resets before reading a byte.
    if (i % 10 != 0) {
      std::string head = peer.readSome(65536);
      midAnswer += head.starts_with("HTTP/1.1 200 OK\r\n");
    }
    peer.reset();
  }
  std::optional<std::size_t> after = waitForDescriptorsAtMost(server.pid(), before);
  reportFigure("descriptors before the resets", before);
  reportFigure("descriptors after 1000 resets", after.value_or(0));
  ASSERT_TRUE(after.has_value()) << "the server died: " << server.standardError();
  EXPECT_EQ(midAnswer, 900);
  EXPECT_EQ(*after, before);

  // Still serving, large answers included.
  EXPECT_TRUE(freshAnswer(port, 1s).starts_with("HTTP/1.1 200 OK\r\n"));
  RawConnection whole(port, "127.0.0.1", 10s);
  whole.send(largeRequest);
  EXPECT_EQ(bodyOf(whole.readResponse()).size(), largeSize);
  EXPECT_FALSE(server.wait(0ms).has_value()) << server.standardError();
}

}  // namespace
}  // namespace dorvale::test
