// Start-up seen from outside: the banner, the port search, the process's limits and signals,
// and the end on Ctrl+C.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string_view>

#include "app/TimeText.h"
#include "support/PipedServer.h"
#include "support/Ports.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

using test::PipedServer;
using test::ProcessEnd;
using test::ServerProcess;

// Pieces joined; g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::to_string.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) {
    text += piece;
  }
  return text;
}

std::string portOption(std::int64_t port) {
  return concat({"-p:", std::to_string(port)});
}

std::string readProcFile(pid_t pid, const std::string& name) {
  std::ifstream file(concat({"/proc/", std::to_string(pid), "/", name}));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The time text of some second between `from` and `to`, both included, at the local offset.
bool isTimeTextBetween(const std::string& text, std::time_t from, std::time_t to) {
  for (std::time_t second = from; second <= to; ++second) {
    std::tm local = {};
    ::localtime_r(&second, &local);
    if (text == formatTimeText(second, local.tm_gmtoff)) {
      return true;
    }
  }
  return false;
}

TEST(StartupEndToEndTest, BannerHasItsFiveLinesWithTimeTextAndRealPid) {
  test::TempTree tree;
  std::time_t before = std::time(nullptr);
  ServerProcess server({"-p:0"}, tree.root());
  ASSERT_TRUE(server.waitForBanner()) << server.standardOutput();
  std::time_t after = std::time(nullptr);

  std::vector<std::string> lines = test::splitLines(server.standardOutput());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Dorvale v1.1.1");
  EXPECT_EQ(lines[1],
            concat({"Address:       http://0.0.0.0:", std::to_string(server.bannerPort()), "/ "}));
  EXPECT_EQ(lines[2], "Directory:     " + tree.root());
  std::smatch time;
  std::regex timeLine(R"(Current Time:  (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d) )");
  ASSERT_TRUE(std::regex_match(lines[3], time, timeLine)) << lines[3];
  EXPECT_TRUE(isTimeTextBetween(time[1], before, after)) << lines[3];
  EXPECT_EQ(lines[4], concat({"PID:           ", std::to_string(server.pid())}));
  EXPECT_TRUE(server.standardOutput().ends_with("\n"));
  EXPECT_EQ(server.standardError(), "");
}

// 0 when a connection to 127.0.0.1:`port` is taken at once, else the errno of its refusal.
int connectError(std::uint16_t port) {
  sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ? 0 : errno;
  ::close(probe);
  return error;
}

TEST(StartupEndToEndTest, BannerPortAcceptsTheMomentTheBannerIsRead) {
  // A script that waits for the banner and connects at once. The server is stopped as soon as
  // its banner is read, so the connection sees the state the banner announced, however the two
  // processes happen to be scheduled: a listening socket takes it into its backlog while the
  // server stands still.
  for (int start = 0; start < 20; ++start) {
    PipedServer server({"-a:127.0.0.1", "-p:0"});
    std::string banner = server.readBanner();
    ::kill(server.pid(), SIGSTOP);
    ASSERT_NE(server.bannerPort(), 0) << banner << server.standardError();
    int error = connectError(server.bannerPort());
    EXPECT_EQ(error, 0) << "start " << start << ": " << std::strerror(error);
    if (error != 0) {
      break;
    }
  }
}

TEST(StartupEndToEndTest, TimeTextShowsTheLocalOffset) {
  // TZ is read by the child only; this test's own zone stays as it is.
  struct Case {
    const char* zone;
    const char* offset;
  };
  const Case cases[] = {
      {"UTC0", "+00:00"},
      {"XST-02:00", "+02:00"},  // POSIX zones count west as positive
      {"YST+03:30", "-03:30"},
  };
  for (const Case& c : cases) {
    ServerProcess server({"/usr/bin/env", std::string("TZ=") + c.zone, DORVALE_BINARY, "-p:0"}, "",
                         "/usr/bin/env");
    ASSERT_TRUE(server.waitForBanner()) << c.zone;
    std::vector<std::string> lines = test::splitLines(server.standardOutput());
    ASSERT_EQ(lines.size(), 5u) << c.zone;
    EXPECT_TRUE(lines[3].ends_with(std::string(c.offset) + " ")) << lines[3];
  }
}

TEST(StartupEndToEndTest, BusyPortMovesTheBannerToTheNextFreePort) {
  std::string output;
  EXPECT_TRUE(test::retryWithBusyPort([&](std::uint16_t busy) {
    ServerProcess server({portOption(busy)});
    if (!server.waitForBanner()) {
      return false;
    }
    output = server.standardOutput();
    // The next port is shown, and the requested one is not mentioned anywhere.
    return server.bannerPort() == busy + 1 &&
           output.find(concat({":", std::to_string(busy), "/"})) == std::string::npos &&
           server.standardError().empty();
  })) << output;
}

TEST(StartupEndToEndTest, PortBusyOnlyOnLoopbackStillCountsAsBusy) {
  std::string output;
  EXPECT_TRUE(test::retryWithBusyPort(
      [&](std::uint16_t busy) {
        ServerProcess server({"-a:127.0.0.1", portOption(busy)});
        if (!server.waitForBanner()) {
          return false;
        }
        output = server.standardOutput();
        std::string address =
            concat({"\nAddress:       http://127.0.0.1:", std::to_string(busy + 1), "/ \n"});
        return output.find(address) != std::string::npos;
      },
      "127.0.0.1"))
      << output;
}

TEST(StartupEndToEndTest, PortZeroShowsThePortTheSystemChoseAndServesOnIt) {
  ServerProcess server({"-a:127.0.0.1", "-p:0"});
  ASSERT_TRUE(server.waitUntilServing());
  ASSERT_NE(server.bannerPort(), 0);
  EXPECT_TRUE(test::sendAndReadAll(server.bannerPort(), "GET /missing HTTP/1.0\r\n\r\n")
                  .starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(StartupEndToEndTest, PortsAreTakenModulo65536) {
  for (std::int64_t wrap : {65536, -65536}) {
    std::string output;
    EXPECT_TRUE(test::retryWithFreePort([&](std::uint16_t free) {
      ServerProcess server({portOption(std::int64_t{free} + wrap)});
      bool shown = server.waitForBanner() && server.bannerPort() == free;
      output = server.standardOutput();
      return shown;
    })) << wrap
        << ": " << output;
  }
}

TEST(StartupEndToEndTest, CtrlCPrintsExitingAndEndsWithStatusZero) {
  ServerProcess server({"-p:0"});
  ASSERT_TRUE(server.waitForBanner());
  std::string banner = server.standardOutput();
  server.sendSignal(SIGINT);
  EXPECT_EQ(server.wait(), ProcessEnd::exited(0));
  EXPECT_EQ(server.standardOutput(), banner + "\nExiting...\n");
  EXPECT_EQ(server.standardError(), "");
}

TEST(StartupEndToEndTest, ServerRunsWithSigpipeIgnoredAndTheOpenFileLimitRaised) {
  // The shell lowers the soft limit, then becomes the server under the same pid.
  std::string script = "ulimit -Sn 64 && exec \"$0\" \"$1\"";
  ServerProcess server({"-c", script, DORVALE_BINARY, "-p:0"}, "", "/bin/sh");
  ASSERT_TRUE(server.waitForBanner()) << server.standardError();

  std::smatch limits;
  std::string text = readProcFile(server.pid(), "limits");
  ASSERT_TRUE(std::regex_search(text, limits, std::regex(R"(Max open files +(\d+) +(\d+))")))
      << text;
  EXPECT_EQ(limits[1], limits[2]);
  EXPECT_NE(limits[1], "64");

  std::smatch ignored;
  text = readProcFile(server.pid(), "status");
  ASSERT_TRUE(std::regex_search(text, ignored, std::regex(R"(SigIgn:\s+([0-9a-f]+))")));
  unsigned long long mask = std::stoull(ignored[1], nullptr, 16);
  EXPECT_TRUE(mask & (1ull << (SIGPIPE - 1))) << ignored[1];
}

TEST(StartupEndToEndTest, AMissingCurrentDirectoryEndsWithTheUnhandledErrorReport) {
  test::TempTree tree;
  std::string gone = tree.makeDir("gone");
  ServerProcess server({"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" -h", DORVALE_BINARY, gone},
                       "", "/bin/sh");
  EXPECT_EQ(server.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(server.standardOutput(), "");
  EXPECT_TRUE(std::regex_match(
      server.standardError(),
      std::regex(R"(DirectoryArgument\.cpp\(\d+\) +getCurrentDir\n)"
                 R"(Error: unhandled exception: No such file or directory \[OSError\]\n)")))
      << server.standardError();
}

}  // namespace
}  // namespace dorvale
