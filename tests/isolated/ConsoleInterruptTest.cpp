// An interrupt that arrives while the console's queue is changing must neither write a half-made
// queue nor be lost: the Ctrl+C hook is told to wait, and the queue raises the signal again once
// it is consistent. The test installs a SIGINT handler of its own, hence an executable of its
// own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>

#include "core/OutputQueue.h"

namespace dorvale {
namespace {

// What the handler saw, for the test to look at afterwards; only the handler writes it.
OutputQueue* interrupted = nullptr;
int consoleReading = -1;
std::array<bool, 4> answers = {};
int calls = 0;
std::array<char, 16384> console = {};
std::size_t consoleLength = 0;

void readConsole() {
  for (;;) {
    ssize_t got =
        ::read(consoleReading, console.data() + consoleLength, console.size() - consoleLength);
    if (got <= 0) {
      return;
    }
    consoleLength += static_cast<std::size_t>(got);
  }
}

// The Ctrl+C hook's part, with the console read empty first so that the blocking writes of the
// end find room; read() and the queue's own calls are all async-signal-safe.
extern "C" void onInterrupt(int signal) {
  readConsole();
  answers[static_cast<std::size_t>(calls++)] = interrupted->writeWaitingAtExit(signal);
  readConsole();
}

std::string numbered(int index) {
  std::string line = "line ";
  line += std::to_string(index);
  line.append(99 - line.size(), 'x');
  line += '\n';
  return line;
}

TEST(ConsoleInterruptTest, AnInterruptDuringAChangeIsHeldBackAndRaisedOnceItIsDone) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  consoleReading = ends[0];
  ASSERT_EQ(::fcntl(consoleReading, F_SETFL, O_NONBLOCK), 0);

  // The interrupt comes while the queue makes the notice of a text it drops: in the middle of
  // a change.
  bool interruptSent = false;
  OutputQueue queue(ends[1], 1000, [&interruptSent](std::uint64_t dropped) {
    if (!interruptSent) {
      interruptSent = true;
      ::raise(SIGINT);
    }
    return "dropped " + std::to_string(dropped) + "\n";
  });
  interrupted = &queue;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &action, nullptr), 0);

  int index = 0;
  while (!interruptSent && index < 1000) {
    queue.write(numbered(index++));
  }
  // Once held back, then raised again by the queue and answered, before write returned.
  ASSERT_EQ(calls, 2);
  EXPECT_FALSE(answers[0]);
  EXPECT_TRUE(answers[1]);

  std::string text(console.data(), consoleLength);
  std::string expected;
  for (int line = 0; line < index - 1; ++line) {
    expected += numbered(line);
  }
  EXPECT_EQ(text, expected + "dropped 1\n");
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace dorvale
