// Files large enough to be sent straight from the page cache: the same answer on the wire as a
// small file's, memory that does not grow with the file, and a file that shrinks under way.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "app/StaticFile.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

// A field of /proc/<pid>/status in KiB (VmHWM: the peak resident size), -1 when missing.
long statusKilobytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Bytes that no run of zeros or repeated block could stand in for.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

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
  const std::size_t size = 64 * 1024 * 1024;
  tree.writeFile("large.bin", patterned(size));
  tree.writeFile("small.bin", "warm");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(30));
  connection.send(get("/small.bin"));
  connection.readResponse();
  long before = statusKilobytes(server.pid(), "VmHWM");

  connection.send(get("/large.bin"));
  std::string answer = connection.readResponse();
  EXPECT_EQ(answer.size(), octetHead(size).size() + size);
  long after = statusKilobytes(server.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 4 * 1024)
      << "peak resident KiB before " << before << ", after " << after;
}

TEST(LargeFileTest, AFileThatShrinksWhileItIsSentClosesItsConnection) {
  TempTree tree;
  const std::size_t size = 64 * 1024 * 1024;
  std::string path = tree.writeFile("large.bin", patterned(size));
  tree.writeFile("small.txt", "still here");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(10));
  int smallBuffer = 64 * 1024;
  ::setsockopt(connection.descriptor(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  connection.send(get("/large.bin"));
  // The server has sent the head and what the socket buffers hold, and waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::truncate(path.c_str(), 1024 * 1024), 0);

  std::string received = connection.readUntilClose();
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
