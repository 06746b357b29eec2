// A reader that takes a big file as fast as loopback carries it: the loop still answers the
// other connections in between, and every byte of every answer stays where it belongs.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/Figures.h"
#include "support/PatternedBytes.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string octetHead(std::size_t size) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
         std::to_string(size) + "\r\n\r\n";
}

// Reads exactly `count` bytes into `sink` (which sees each piece as it comes) with recv(2)
// calls of up to a megabyte, as a fast client does; false at end of stream or time-out.
template <class Sink>
bool receiveExactly(int descriptor, std::size_t count, Sink&& sink) {
  std::vector<char> buffer(1024 * 1024);
  while (count > 0) {
    ssize_t got = ::recv(descriptor, buffer.data(), std::min(buffer.size(), count), 0);
    if (got <= 0) {
      return false;
    }
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// The same for bytes nobody looks at: the kernel drops them uncopied (MSG_TRUNC), so that the
// reader costs little processor time and still takes them as fast as they come.
bool receiveDiscarding(int descriptor, std::size_t count) {
  while (count > 0) {
    ssize_t got = ::recv(descriptor, nullptr, std::min<std::size_t>(count, 1 << 30), MSG_TRUNC);
    if (got <= 0) {
      return false;
    }
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

TEST(FastReaderTest, AFastDownloadDoesNotHoldUpASmallAnswerOnTheSameLoop) {
  TempTree tree;
  // A sparse file: the page cache serves its zeros as fast as any, and the disk holds none. A
  // gibibyte, so that a download lasts well beyond what the scheduler of a loaded two-core
  // machine keeps a thread waiting (up to about 150 ms, with two suites side by side), while
  // the wait it rules out grows with the download.
  const std::size_t size = std::size_t{1024} * 1024 * 1024;
  std::string path = tree.writeFile("large.bin");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  const std::string small(1024, 's');
  tree.writeFile("small.bin", small);
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  // The reader downloads back to back; meanwhile the other connection asks for the small file
  // again and again and notes its slowest answer. A loop that sent a whole download in one go
  // would keep such an answer for about as long as the download takes.
  constexpr int downloads = 4;
  std::atomic<bool> reading = true;
  std::vector<Clock::duration> downloadTimes;
  bool readerOk = true;
  std::thread reader([&] {
    RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(20));
    for (int i = 0; i < downloads && readerOk; ++i) {
      Clock::time_point start = Clock::now();
      connection.send(get("/large.bin"));
      std::string head;
      readerOk = receiveExactly(connection.descriptor(), octetHead(size).size(),
                                [&](std::string_view piece) { head += piece; }) &&
                 head == octetHead(size) && receiveDiscarding(connection.descriptor(), size);
      downloadTimes.push_back(Clock::now() - start);
    }
    reading = false;
  });

  RawConnection other(server.bannerPort(), "127.0.0.1", std::chrono::seconds(20));
  const std::string expected = octetHead(small.size()) + small;
  Clock::duration slowest{};
  int answers = 0;
  bool answersExact = true;
  while (reading) {
    Clock::time_point start = Clock::now();
    other.send(get("/small.bin"));
    std::string answer;
    answersExact = receiveExactly(other.descriptor(), expected.size(),
                                  [&](std::string_view piece) { answer += piece; }) &&
                   answer == expected;
    slowest = std::max(slowest, Clock::now() - start);
    ++answers;
    if (!answersExact) {
      break;
    }
    // Mostly asleep, so that on two busy cores the reader keeps its pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  ASSERT_TRUE(readerOk) << "a download ended short";
  ASSERT_TRUE(answersExact) << "answer " << answers << " of the small file differs";

  // Measured against the downloads of the same run, the bound holds on a slow or loaded
  // machine as well as on a fast one: what it rules out is a wait of the order of a download.
  // A loop that sent each download in one call kept the slowest answer for two to twenty
  // times the quickest download; sent in turns, it stayed under a third of one on two cores
  // shared by the server and both readers, the rest being the scheduler's.
  Clock::duration quickest = *std::min_element(downloadTimes.begin(), downloadTimes.end());
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
  };
  reportFigure("slowest small answer", ms(slowest), "ms");
  reportFigure("quickest download", ms(quickest), "ms");
  EXPECT_LT(slowest, quickest / 2) << "of " << answers << " small answers";
}

TEST(FastReaderTest, FastDownloadsSideBySideArriveExactAndInOrder) {
  TempTree tree;
  // Many turns' worth, and a length that ends inside a piece.
  const std::string large = patterned(24 * 1024 * 1024 + 7);
  const std::string small = patterned(3000);
  tree.writeFile("large.bin", large);
  tree.writeFile("small.bin", small);
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  // Each connection pipelines large, small, large: the small answer waits behind the rest of
  // a file that has given its turn away, and must start exactly where that file ends.
  const std::vector<const std::string*> order = {&large, &small, &large};
  auto download = [&](std::string& failure) {
    RawConnection connection(server.bannerPort(), "127.0.0.1", std::chrono::seconds(20));
    connection.send(get("/large.bin") + get("/small.bin") + get("/large.bin"));
    for (std::size_t index = 0; index < order.size(); ++index) {
      const std::string& content = *order[index];
      std::string expected = octetHead(content.size()) + content;
      std::size_t at = 0;
      bool same = true;
      bool whole =
          receiveExactly(connection.descriptor(), expected.size(), [&](std::string_view piece) {
            same = same && expected.compare(at, piece.size(), piece) == 0;
            at += piece.size();
          });
      if (!whole || !same) {
        failure = "answer " + std::to_string(index) + (whole ? " differs" : " ended short");
        return;
      }
    }
  };
  std::vector<std::string> failures(3);
  std::vector<std::thread> readers;
  for (std::string& failure : failures) {
    readers.emplace_back(download, std::ref(failure));
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], "") << "connection " << i;
  }
}

}  // namespace
}  // namespace dorvale::test
