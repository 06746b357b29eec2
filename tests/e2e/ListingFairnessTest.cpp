// A big listing is counted and made a piece at a time, and the server serves its other
// connections between two pieces: a small file asked for while clients read big listings as
// fast as they come does not wait for the listings to end.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view listingRequest = "GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n";

// One client reading a listing as fast as it comes, and what it has received so far, for
// the test's thread to look at while it reads.
struct ListingReader {
  std::atomic<bool> asked{false};
  std::atomic<std::size_t> received{0};
  std::string answer;
  Clock::time_point ended;

  void read(std::uint16_t port) {
    RawConnection connection(port, "127.0.0.1", std::chrono::seconds(30));
    connection.send(listingRequest);
    asked = true;
    std::size_t total = 0;  // head and body, once the head is whole
    while (total == 0 || answer.size() < total) {
      std::string bytes = connection.readSome(1 << 20);
      if (bytes.empty()) {
        break;  // closed or timed out: the comparison with the whole listing fails
      }
      answer += bytes;
      received = answer.size();
      std::size_t headEnd = answer.find("\r\n\r\n");
      std::size_t length = answer.find("Content-Length: ");
      if (total == 0 && headEnd != std::string::npos && length < headEnd) {
        total = headEnd + 4 + std::stoul(answer.substr(length + 16));
      }
    }
    ended = Clock::now();
  }
};

TEST(ListingFairnessTest, AFileAskedForBesideBigListingsIsAnsweredBeforeTheyEnd) {
  TempTree tree;
  // Some 11 MB of listing: about 160 pieces of 64 KiB counted, then as many sent, so that
  // half of one takes the server far longer than a small file.
  for (int i = 0; i < 40000; ++i) {
    tree.writeFile("big/f" + std::to_string(i) + std::string(100, 'n'));
  }
  const std::string small(1024, 's');
  tree.writeFile("small.txt", small);
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  const std::uint16_t port = server.bannerPort();
  std::string alone;
  {
    RawConnection connection(port, "127.0.0.1", std::chrono::seconds(30));
    connection.send(listingRequest);
    alone = connection.readResponse();
  }
  ASSERT_GT(alone.size(), std::size_t{8} << 20);

  std::array<ListingReader, 4> readers;
  std::array<std::thread, 4> threads;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    threads[i] = std::thread([&reader = readers[i], port] { reader.read(port); });
  }
  for (ListingReader& reader : readers) {
    while (!reader.asked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the listings under way
  std::array<std::size_t, 4> receivedBefore{};
  for (std::size_t i = 0; i < readers.size(); ++i) {
    receivedBefore[i] = readers[i].received;
  }
  RawConnection asker(port);
  asker.send("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string smallAnswer = asker.readResponse();
  const Clock::time_point smallAnswered = Clock::now();
  for (std::thread& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(smallAnswer,
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 1024\r\n\r\n" + small);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_TRUE(readers[i].answer == alone)
        << "listing " << i << ": " << readers[i].answer.size() << " bytes";
    // A listing that had more than half of its pieces to make when the file was asked for
    // still had them when the file's answer was whole. (On a machine so loaded that the
    // listings were nearly done by then, nothing is shown either way.)
    if (receivedBefore[i] < alone.size() / 2) {
      EXPECT_LT(smallAnswered, readers[i].ended) << "listing " << i;
    }
  }
}

}  // namespace
}  // namespace dorvale::test
