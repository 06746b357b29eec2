// The request log seen from outside when its console does not keep up: standard output a pipe
// that the test leaves unread for a while, as a paused terminal or a stalled reader would.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "support/PipedServer.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using namespace std::chrono_literals;

// Some 2 KB of log line each: a page of pipe and the log's queue hold a few hundred.
constexpr int floodRequests = 400;

std::string floodTarget(int index) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "/" + std::string.
  std::string target = "/";
  target += std::to_string(index);
  target += '-';
  target.append(2000, 'a');
  return target;
}

// The log lines of `text` (the console after the banner) with their time texts taken off and
// checked; a line without one is kept whole, so that a comparison shows it.
std::string withoutTimeTexts(const std::string& text) {
  static const std::regex timeText(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  constexpr std::size_t timeLength = 25;
  std::string lines;
  for (const std::string& line : splitLines(text)) {
    bool timed =
        line.size() >= timeLength && std::regex_match(line.substr(0, timeLength), timeText);
    lines += timed ? line.substr(timeLength) : line;
    lines += '\n';
  }
  return lines;
}

// What the console must show after the flood: the first requests' lines, whole and in order,
// as many as the pipe and the queue took, then the count of the others.
void expectFloodThenCount(const std::string& lines) {
  std::string logged;
  int taken = 0;
  for (; taken < floodRequests; ++taken) {
    std::string line = " - 127.0.0.1 GET ";
    line += floodTarget(taken);
    line += '\n';
    if (lines.compare(logged.size(), line.size(), line) != 0) {
      break;
    }
    logged += line;
  }
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, floodRequests);
  std::string count = " - log lines dropped while the console was not reading: ";
  count += std::to_string(floodRequests - taken);
  count += '\n';
  EXPECT_EQ(lines.substr(logged.size(), 200), count);
}

// The flood of requests, each answered before the next is sent; the slowest answer's time.
std::chrono::steady_clock::duration flood(RawConnection& connection) {
  std::chrono::steady_clock::duration slowest{};
  for (int index = 0; index < floodRequests; ++index) {
    auto start = std::chrono::steady_clock::now();
    connection.send("GET " + floodTarget(index) + " HTTP/1.1\r\n\r\n");
    std::string answer = connection.readResponse();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << index;
  }
  return slowest;
}

TEST(RequestLogConsoleTest, AConsoleThatDoesNotReadNeverStopsTheServing) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  PipedServer server({"-l", "-a:127.0.0.1", "-p:0", tree.root()}, 4096);
  std::string banner = server.readBanner();
  ASSERT_NE(server.bannerPort(), 0) << banner << server.standardError();
  RawConnection connection(server.bannerPort());

  // A loop blocked on its console would not answer at all; two busy cores may be slow. The
  // pauses of quiet below are for such cores too: the server writes as soon as the pipe reads.
  EXPECT_LT(flood(connection), 2s);

  std::string lines = withoutTimeTexts(server.readUntilQuiet(2s));
  expectFloodThenCount(lines);
  EXPECT_EQ(lines.find("dropped"), lines.rfind("dropped"));  // one count for one gap

  // Once the console reads, every line comes again.
  connection.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(connection.readResponse()), "hello");
  EXPECT_EQ(withoutTimeTexts(server.readUntilQuiet(1s)), " - 127.0.0.1 GET /a.txt\n");
}

TEST(RequestLogConsoleTest, CtrlCWritesTheWaitingLinesAndTheirCountBeforeExiting) {
  TempTree tree;
  PipedServer server({"-l", "-a:127.0.0.1", "-p:0", tree.root()}, 4096);
  std::string banner = server.readBanner();
  ASSERT_NE(server.bannerPort(), 0) << banner << server.standardError();
  RawConnection connection(server.bannerPort());
  flood(connection);

  ::kill(server.pid(), SIGINT);
  // The server writes what waits as the pipe takes it, then its last line, then ends.
  std::string console = server.readUntilQuiet(2s);
  EXPECT_EQ(server.wait(), ProcessEnd::exited(0));
  ASSERT_TRUE(console.ends_with("\n\nExiting...\n"))
      << console.substr(console.size() > 200 ? console.size() - 200 : 0);
  console.resize(console.size() - std::string("\nExiting...\n").size());
  expectFloodThenCount(withoutTimeTexts(console));
}

TEST(RequestLogConsoleTest, CtrlCEndsTheServerThoughTheConsoleNeverReads) {
  TempTree tree;
  PipedServer server({"-l", "-a:127.0.0.1", "-p:0", tree.root()}, 4096);
  std::string banner = server.readBanner();
  ASSERT_NE(server.bannerPort(), 0) << banner << server.standardError();
  RawConnection connection(server.bannerPort());
  flood(connection);  // fills the pipe and the queue behind it

  ::kill(server.pid(), SIGINT);
  // The console is never read again: what it does not take is lost, the process ends anyway.
  EXPECT_EQ(server.wait(5s), ProcessEnd::exited(0));
}

}  // namespace
}  // namespace dorvale::test
