// Files large enough to be sent straight from the page cache: the same answer on the wire as a
// small file's, memory that does not grow with the file, and a file that shrinks under way.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "app/StaticFile.h"
#include "support/PatternedBytes.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

std::string octetHead(std::size_t size) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
         std::to_string(size) + "\r\n\r\n";
}

std::string octetAnswer(std::string_view content) {
  return octetHead(content.size()) + std::string(content);
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(LargeFileTest, ALargeFileGoesOutInTheWireFormOfASmallOne) {
  TempTree tree;
  const std::string small = patterned(1000);
  const std::string threshold = patterned(streamedFileSize);
  const std::string large = patterned(5 * 1024 * 1024 + 13);
  tree.writeFile("small.bin", small);
  tree.writeFile("threshold.bin", threshold);
  tree.writeFile("large.bin", large);
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  // One connection for all, so that each answer must end exactly where its length says.
  RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(20));
  for (const auto& [target, content] : {std::pair{"/small.bin", &small},
                                        {"/large.bin", &large},
                                        {"/threshold.bin", &threshold},
                                        {"/small.bin", &small}}) {
    connection.send(get(target));
    std::string answer = connection.readResponse();
    EXPECT_EQ(headOf(answer), headOf(octetAnswer(*content))) << target;
    EXPECT_TRUE(answer == octetAnswer(*content)) << target << " differs in its body";
  }
}

TEST(LargeFileTest, ServingALargeFileDoesNotGrowTheServer) {
  TempTree tree;
  // Four times the bound below: a server that held the file in memory could not stay under.
  const std::size_t size = 16 * 1024 * 1024;
  tree.writeFile("large.bin", patterned(size));
  tree.writeFile("small.bin", "warm");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(30));
  connection.send(get("/small.bin"));
  connection.readResponse();
  std::size_t before = statusKilobytes(server.pid(), "VmHWM").value_or(0);

  connection.send(get("/large.bin"));
  std::string answer = connection.readResponse();
  EXPECT_EQ(answer.size(), octetHead(size).size() + size);
  std::size_t after = statusKilobytes(server.pid(), "VmHWM").value_or(0);
  ASSERT_GT(before, 0u);
  // The peak may even read lower afterwards: the kernel records its high-water mark when
  // memory is unmapped, not when the loop gives heap pages back with madvise(2).
  EXPECT_LT(after, before + 4u * 1024)
      << "peak resident KiB before " << before << ", after " << after;
}

TEST(LargeFileTest, AFileThatShrinksWhileItIsSentClosesItsConnection) {
  TempTree tree;
  // Far more than the socket buffers of both ends hold, so the server is mid-answer.
  const std::size_t size = 16 * 1024 * 1024;
  std::string path = tree.writeFile("large.bin", patterned(size));
  tree.writeFile("small.txt", "still here");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(10));
  int smallBuffer = 64 * 1024;
  ::setsockopt(connection.descriptor(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  connection.send(get("/large.bin"));
  // Once the head has arrived the server is sending the file, and with this end not reading
  // it waits for room long before the end: the file shrinks under an answer under way.
  std::string received;
  while (received.size() < octetHead(size).size()) {
    std::string more = connection.readSome(octetHead(size).size() - received.size());
    ASSERT_FALSE(more.empty()) << "no head; got " << received;
    received += more;
  }
  ASSERT_EQ(::truncate(path.c_str(), 1024 * 1024), 0);

  received += connection.readUntilClose();
  EXPECT_TRUE(connection.peerClosed(std::chrono::milliseconds(100)))
      << "the connection stayed open after " << received.size() << " bytes";
  EXPECT_TRUE(received.starts_with(octetHead(size)));
  EXPECT_LT(received.size(), size);

  // The server goes on serving.
  RawConnection next(server.bannerPort());
  next.send(get("/small.txt"));
  EXPECT_EQ(next.readResponse(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
            "Content-Length: 10\r\n\r\nstill here");
}

}  // namespace
}  // namespace dorvale::test
