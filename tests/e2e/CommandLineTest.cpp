// The command line as a user meets it: build/dorvale started with options, its standard output,
// standard error and exit status compared byte for byte.

#include <gtest/gtest.h>
#include <signal.h>

#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

using test::ProcessEnd;

const std::string usage =
    " Dorvale v1.1.1 - A tiny static file web server.\n"
    "  Copyright (c) 2026 the Dorvale developers\n"
    "\n"
    "  Usage:\n"
    "    dorvale [-p:port] [directory]\n"
    "\n"
    "  Arguments:\n"
    "    directory      The directory to serve (default: current directory).\n"
    "\n"
    "  Options:\n"
    "    -p, --port     The port to listen to (default: 1337).\n"
    "    -a, --address  The address to listen to (default: 0.0.0.0). If the specified port is\n"
    "                   unavailable, the number will be incremented until an available port is "
    "found.\n"
    "\n";

std::string invalidPort(const std::string& value) {
  return "Error: Invalid port: '" + value + "'\nRunning on default port instead.\n";
}

// Every occurrence of "CWD" in `text` replaced by `directory`.
std::string withDirectory(std::string text, const std::string& directory) {
  for (auto at = text.find("CWD"); at != std::string::npos; at = text.find("CWD", at)) {
    text.replace(at, 3, directory);
    at += directory.size();
  }
  return text;
}

class CommandLineEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tree.makeDir("a/b");
    m_tree.makeDir("with blank");
    m_tree.writeFile("file", "not a directory");
  }

  test::TempTree m_tree;
};

TEST_F(CommandLineEndToEndTest, OptionsThatEndTheProgramPrintTheirTextAndStatus) {
  struct Case {
    std::vector<std::string> parameters;
    std::string output;  // CWD stands for the working directory
    int status;
  };
  // A few rows that show the wiring from argv to output and exit status; the reading itself
  // is tested row by row in the unit tests of readCommandLine.
  const Case cases[] = {
      {{"-h"}, usage, 0},
      {{"--version"}, "1.1.1\n", 0},
      {{"-p", "8080"}, "Port not set.\n", 2},                 // a port option without a value
      {{"-p:abc", "-v"}, invalidPort("abc") + "1.1.1\n", 0},  // reported, and the reading goes on
      {{"a", "missing/"}, "Error: Directory 'CWD/a/missing/' does not exist.\n", 1},
  };
  for (const Case& c : cases) {
    test::ProcessResult result = test::runToEnd(c.parameters, m_tree.root());
    std::string label = c.parameters.front().substr(0, 40);
    ASSERT_TRUE(result.end.has_value()) << label << ": did not end";
    EXPECT_EQ(*result.end, ProcessEnd::exited(c.status)) << label;
    EXPECT_EQ(result.standardOutput, withDirectory(c.output, m_tree.root())) << label;
    EXPECT_EQ(result.standardError, "") << label;
  }
}

// Options that let the program go on: it prints any messages, then the banner, and serves.
TEST_F(CommandLineEndToEndTest, OptionsThatGoOnShowTheirEffectInTheBanner) {
  struct Case {
    std::vector<std::string> parameters;
    std::string before;     // what precedes the banner
    std::string address;    // the banner's address text up to the port
    std::string directory;  // the banner's directory line value; CWD for the working directory
    bool serves = true;     // false: the address cannot be bound, which ends the program
  };
  const std::string root = m_tree.root();
  const Case cases[] = {
      {{"-a:127.0.0.1", "-p:0"}, "", "http://127.0.0.1:", "CWD"},
      {{"--address=127.0.0.1", "-p=0", "-p:abc", "a", "b"},
       invalidPort("abc"),
       "http://127.0.0.1:",
       "CWD/a/b"},  // keeps port 0; the second directory is looked up in the first
      {{"-a:127.0.0.1", "-p:0", "a", "/" + root + "/./with blank/"},
       "",
       "http://127.0.0.1:",
       "'CWD/with blank/'"},  // an absolute argument replaces the choice, normalised
      {{"-a:", "::1", "-p:0"}, "", "http://::1:", "CWD", false},  // the server is IPv4 only
  };
  for (const Case& c : cases) {
    test::ServerProcess server(c.parameters, m_tree.root());
    std::string label = c.parameters.back();
    ASSERT_TRUE(server.waitForBanner()) << label << ": " << server.standardOutput();
    std::string output = server.standardOutput();
    ASSERT_TRUE(output.starts_with(c.before + "Dorvale v1.1.1\n")) << label << ": " << output;
    std::vector<std::string> lines = test::splitLines(output.substr(c.before.size()));
    ASSERT_EQ(lines.size(), 5u) << label;
    EXPECT_EQ(lines[1], "Address:       " + c.address + std::to_string(server.bannerPort()) + "/ ")
        << label;
    EXPECT_EQ(lines[2], "Directory:     " + withDirectory(c.directory, m_tree.root())) << label;
    if (!c.serves) {
      EXPECT_EQ(server.wait(), ProcessEnd::exited(1)) << label;
      EXPECT_TRUE(server.standardError().ends_with(" [OSError]\n")) << label;
      continue;
    }
    // Served on the port of the banner, the directory of the banner.
    ASSERT_TRUE(server.waitUntilServing()) << label << ": " << server.standardError();
    std::string answer = test::sendAndReadAll(server.bannerPort(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << label << ": " << answer;
    server.sendSignal(SIGINT);
    EXPECT_EQ(server.wait(), ProcessEnd::exited(0)) << label;
    EXPECT_EQ(server.standardError(), "") << label;
  }
}

}  // namespace
}  // namespace dorvale
