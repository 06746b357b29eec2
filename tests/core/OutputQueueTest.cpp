#include "core/OutputQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "support/LoopRunner.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

using namespace std::chrono_literals;

std::string notice(std::uint64_t dropped) {
  return "dropped " + std::to_string(dropped) + "\n";
}

// A console the test reads only when it chooses: a pipe of one page, a socket pair with small
// buffers, or a terminal (a pseudo-terminal in raw mode, read at its master). The queue gets the
// writing end; the test keeps the reading one.
struct Console {
  int reading = -1;
  int writing = -1;
  ~Console() {
    ::close(reading);
    ::close(writing);
  }
};

enum class ConsoleKind { Pipe, Socket, Terminal };

void openTerminal(Console& console) {
  console.reading = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console.reading, 0);
  ASSERT_EQ(::grantpt(console.reading), 0);
  ASSERT_EQ(::unlockpt(console.reading), 0);
  char name[64] = {};
  ASSERT_EQ(::ptsname_r(console.reading, name, sizeof name), 0);
  console.writing = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console.writing, 0);
  termios raw = {};
  ASSERT_EQ(::tcgetattr(console.writing, &raw), 0);
  ::cfmakeraw(&raw);  // the bytes as written: no CR before each line feed
  ASSERT_EQ(::tcsetattr(console.writing, TCSANOW, &raw), 0);
}

void openConsole(Console& console, ConsoleKind kind) {
  int ends[2] = {-1, -1};
  if (kind == ConsoleKind::Terminal) {
    openTerminal(console);
  } else if (kind == ConsoleKind::Pipe) {
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    console.reading = ends[0];
    console.writing = ends[1];
  } else {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    int small = 4096;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    console.writing = ends[0];
    console.reading = ends[1];
  }
}

// What the console holds now, read without waiting.
std::string readWaiting(int reading) {
  std::string text;
  char buffer[65536];
  pollfd ready = {reading, POLLIN, 0};
  while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    ssize_t got = ::read(reading, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// `size` bytes of the console, or what came of them within two seconds: a terminal hands what
// it was given to its reader a moment later.
std::string readBytes(int reading, std::size_t size) {
  std::string text;
  for (int tries = 0; text.size() < size && tries < 200; ++tries) {
    text += readWaiting(reading);
    if (text.size() < size) {
      std::this_thread::sleep_for(10ms);
    }
  }
  return text;
}

// Reads the console while the loop runs, until it has been quiet for a while.
std::string readWhileTheLoopFlushes(int reading) {
  std::string text;
  for (int quietTurns = 0; quietTurns < 20;) {
    runLoopFor(5ms, 1ms);
    std::string more = readWaiting(reading);
    quietTurns = more.empty() ? quietTurns + 1 : 0;
    text += more;
  }
  return text;
}

std::string numbered(int index) {
  std::string line = "line " + std::to_string(index) + " ";
  line.append(100 - line.size() - 1, 'x');
  return line + "\n";
}

// How many of numbered(0), numbered(1)... `text` begins with, in order and whole.
int leadingNumberedLines(const std::string& text) {
  std::size_t at = 0;
  int index = 0;
  while (text.compare(at, numbered(index).size(), numbered(index)) == 0) {
    at += numbered(index++).size();
  }
  return index;
}

class OutputQueueTest : public testing::TestWithParam<ConsoleKind> {};

INSTANTIATE_TEST_SUITE_P(PipeSocketAndTerminal, OutputQueueTest,
                         testing::Values(ConsoleKind::Pipe, ConsoleKind::Socket,
                                         ConsoleKind::Terminal));

TEST_P(OutputQueueTest, AConsoleThatReadsGetsEveryTextAtOnce) {
  Console console;
  openConsole(console, GetParam());
  OutputQueue queue(console.writing, 1024, notice);
  ASSERT_TRUE(queue.writesWithoutWaiting());
  for (int index = 0; index < 200; ++index) {
    queue.write(numbered(index));
    EXPECT_EQ(queue.waitingBytes(), 0u);
    EXPECT_EQ(readBytes(console.reading, 100), numbered(index));
  }
}

TEST_P(OutputQueueTest, AConsoleThatStopsReadingGetsTheQueueAndTheCountOnceItReadsAgain) {
  Console console;
  openConsole(console, GetParam());
  OutputQueue queue(console.writing, 1000, notice);
  // Far more than the console and the queue together hold; no write waits for the console.
  for (int index = 0; index < 2000; ++index) {
    queue.write(numbered(index));
  }
  EXPECT_LE(queue.waitingBytes(), 1000u);
  ASSERT_GT(queue.droppedTexts(), 0u);
  EXPECT_TRUE(queue.holdsBuffer());

  std::string text = readWhileTheLoopFlushes(console.reading);
  // The texts the console and the queue took, in order and whole, then the count of the rest.
  int taken = leadingNumberedLines(text);
  ASSERT_GT(taken, 0);
  EXPECT_EQ(text.substr(static_cast<std::size_t>(taken) * 100),
            notice(2000 - static_cast<std::uint64_t>(taken)));
  EXPECT_EQ(queue.droppedTexts(), 0u);
  EXPECT_EQ(queue.waitingBytes(), 0u);
  EXPECT_FALSE(queue.holdsBuffer());  // given back once the console caught up

  // Writing goes on as before once the console reads.
  queue.write(numbered(7));
  EXPECT_EQ(readWhileTheLoopFlushes(console.reading), numbered(7));
}

TEST_P(OutputQueueTest, TextsThatFindRoomAfterADropWaitBehindItsCount) {
  Console console;
  openConsole(console, GetParam());
  OutputQueue queue(console.writing, 1000, notice);
  int index = 0;
  while (queue.droppedTexts() == 0) {
    queue.write(numbered(index++));
  }
  // The console takes a little, and the loop moves some of the queue into it; the next text
  // follows the count of the one dropped before it, not the other way round.
  std::string text = readWaiting(console.reading);
  runLoopFor(20ms, 1ms);
  queue.write("after\n");
  text += readWhileTheLoopFlushes(console.reading);
  std::size_t count = text.find(notice(1));
  ASSERT_NE(count, std::string::npos) << text;
  EXPECT_EQ(text.substr(count), notice(1) + "after\n");
}

TEST(OutputQueueSharedTest, TextsOfOtherThreadsStayWholeAndGoOutThroughTheWatchingLoop) {
  Console console;
  openConsole(console, ConsoleKind::Pipe);
  OutputQueue queue(console.writing, 256 * 1024, notice);
  queue.shareBetweenThreads();
  // This thread fills the pipe first, so its loop is the one that watches the console.
  int index = 0;
  while (queue.waitingBytes() == 0) {
    queue.write(numbered(index++));
  }
  std::string expected;
  for (int line = 0; line < index; ++line) {
    expected += numbered(line);
  }
  // Two threads that never turn a loop of their own write while this one reads and turns.
  constexpr int perThread = 400;
  auto tagged = [](char tag, int line) {
    std::string text = numbered(line);
    text[0] = tag;
    return text;
  };
  std::atomic<int> writing = 2;
  std::vector<std::thread> writers;
  for (char tag : {'A', 'B'}) {
    writers.emplace_back([&queue, &tagged, &writing, tag] {
      for (int line = 0; line < perThread; ++line) {
        queue.write(tagged(tag, line));
      }
      --writing;
    });
  }
  std::string text;
  while (writing.load() > 0) {
    runLoopFor(1ms, 1ms);
    text += readWaiting(console.reading);
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  text += readWhileTheLoopFlushes(console.reading);
  EXPECT_EQ(queue.droppedTexts(), 0u);
  ASSERT_TRUE(text.starts_with(expected));
  // Every text whole; each thread's in its own order.
  std::map<char, int> next = {{'A', 0}, {'B', 0}};
  for (std::size_t at = expected.size(); at < text.size(); at += 100) {
    char tag = text[at];
    ASSERT_TRUE(next.contains(tag)) << text.substr(at, 100);
    ASSERT_EQ(text.substr(at, 100), tagged(tag, next[tag]++));
  }
  EXPECT_EQ(next['A'], perThread);
  EXPECT_EQ(next['B'], perThread);
}

TEST(OutputQueueTerminalTest, APausedTerminalGetsEveryTextOnceItResumes) {
  Console console;
  openConsole(console, ConsoleKind::Terminal);
  OutputQueue queue(console.writing, 100000, notice);
  ASSERT_EQ(::tcflow(console.writing, TCOOFF), 0);  // Ctrl+S
  std::string expected;
  for (int index = 0; index < 500; ++index) {
    queue.write(numbered(index));
    expected += numbered(index);
  }
  runLoopFor(50ms, 1ms);
  EXPECT_EQ(readWaiting(console.reading), "");
  EXPECT_GT(queue.waitingBytes(), 0u);
  EXPECT_EQ(queue.droppedTexts(), 0u);
  ASSERT_EQ(::tcflow(console.writing, TCOON), 0);  // Ctrl+Q
  EXPECT_EQ(readWhileTheLoopFlushes(console.reading), expected);
}

TEST(OutputQueueExitTest, WritesWhatWaitsAndTheCountAtTheEnd) {
  Console console;
  openConsole(console, ConsoleKind::Pipe);
  OutputQueue queue(console.writing, 1000, notice);
  for (int index = 0; index < 100; ++index) {
    queue.write(numbered(index));
  }
  ASSERT_GT(queue.waitingBytes(), 0u);
  // The test reads what the pipe took at once, so that the blocking writes find room.
  std::string text = readWaiting(console.reading);
  ASSERT_TRUE(queue.writeWaitingAtExit(SIGINT));
  text += readWaiting(console.reading);
  int taken = leadingNumberedLines(text);
  EXPECT_EQ(text.substr(static_cast<std::size_t>(taken) * 100),
            notice(100 - static_cast<std::uint64_t>(taken)));
}

TEST(OutputQueueExitTest, AFileIsWrittenAtOnceWithoutAQueue) {
  test::TempTree tree;
  std::string path = tree.writeFile("console", "");
  int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  {
    OutputQueue queue(file, 16, notice);
    EXPECT_FALSE(queue.writesWithoutWaiting());
    queue.write(numbered(1));
    queue.write(numbered(2));
    EXPECT_EQ(queue.droppedTexts(), 0u);
  }
  char buffer[512] = {};
  EXPECT_EQ(::pread(file, buffer, sizeof buffer, 0), 200);
  ::close(file);
  EXPECT_EQ(std::string(buffer), numbered(1) + numbered(2));
}

TEST(OutputQueueExitTest, AConsoleThatHasGoneTakesNothingMoreAndNothingWaits) {
  // A socket, which is written without SIGPIPE, so that the test process keeps its handlers.
  Console console;
  openConsole(console, ConsoleKind::Socket);
  OutputQueue queue(console.writing, 1000, notice);
  ::close(console.reading);
  console.reading = -1;
  for (int index = 0; index < 100; ++index) {
    queue.write(numbered(index));
  }
  EXPECT_EQ(queue.waitingBytes(), 0u);
  EXPECT_EQ(queue.droppedTexts(), 0u);
}

}  // namespace
}  // namespace dorvale
