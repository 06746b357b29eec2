// A test process killed with SIGKILL, the end that runs no destructor and no handler, leaves
// none of the processes it started running. Isolated: this process becomes a subreaper.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

// The pid of a whole "LABEL PID" line of `output`.
std::optional<pid_t> labelledPid(const std::string& output, const std::string& label) {
  std::size_t start = output.find(label + " ");
  if (start == std::string::npos || (start > 0 && output[start - 1] != '\n')) {
    return std::nullopt;
  }
  std::size_t end = output.find('\n', start);
  if (end == std::string::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(output.substr(start + label.size() + 1)));
}

// How `pid`, a child of this process, ended; empty when it still ran at `limit`, and it is
// then killed here, since the test kills what it starts.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

TEST(KilledTestProcessTest, EveryServerAndChildItStartedIsKilledWithIt) {
  // The stand-in's orphans come to this process, so that waitpid says how and whether they
  // ended; a reaper that never reaps would otherwise keep them as zombies that kill(2) finds.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempTree tree;
  tree.writeFile("a.txt", "a");
  ServerProcess standIn({tree.root()}, "", DORVALE_START_SERVERS_AND_WAIT);
  const std::string labels[] = {"server", "piped", "wrapped", "child"};
  std::vector<pid_t> started;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started.size() < std::size(labels) && std::chrono::steady_clock::now() < deadline) {
    started.clear();
    std::string output = standIn.standardOutput();
    for (const std::string& label : labels) {
      if (std::optional<pid_t> pid = labelledPid(output, label)) {
        started.push_back(*pid);
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(started.size(), std::size(labels))
      << standIn.standardOutput() << standIn.standardError();

  standIn.sendSignal(SIGKILL);
  ASSERT_EQ(standIn.wait(), ProcessEnd::killedBy(SIGKILL));
  for (std::size_t i = 0; i < started.size(); ++i) {
    // Every one is waited for (and killed if it lingers), whatever became of the others.
    std::optional<int> status = reapWithin(started[i], 10s);
    EXPECT_TRUE(status) << labels[i] << " " << started[i] << " outlived its test process";
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << labels[i] << " ended with status " << status.value_or(-1);
  }
}

TEST(KilledTestProcessTest, WrapperRefusesToRunForAParentThatIsGoneAlready) {
  // As if the parent had died between its fork and the wrapper's request to die with it.
  ServerProcess orphaned({"1", "/bin/echo", "ran"}, "", DORVALE_END_WITH_PARENT);
  EXPECT_EQ(orphaned.wait(), ProcessEnd::exited(125));
  EXPECT_EQ(orphaned.standardOutput(), "");

  ServerProcess tied({std::to_string(::getpid()), "/bin/echo", "ran"}, "", DORVALE_END_WITH_PARENT);
  EXPECT_EQ(tied.wait(), ProcessEnd::exited(0));
  EXPECT_EQ(tied.standardOutput(), "ran\n");
}

}  // namespace
}  // namespace dorvale::test
