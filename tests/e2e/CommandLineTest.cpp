// The command line as a user meets it: build/dorvale started with options, its standard output,
// standard error and exit status compared byte for byte.

#include <gtest/gtest.h>
#include <signal.h>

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
  const std::string huge(100 * 1024, 'x');
  const std::string invalidUtf8 = "\xff\xfe\xc3(\x80";
  const std::string thirtyDigits = "123456789012345678901234567890";
  const Case cases[] = {
      {{"-h"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"--h"}, usage, 0},  // the prefix does not matter
      {{"-v"}, "1.1.1\n", 0},
      {{"--version"}, "1.1.1\n", 0},
      {{"-lv"}, "1.1.1\n", 0},
      {{"-vl"}, "1.1.1\n", 0},
      {{"-log", "-v"}, "1.1.1\n", 0},
      // A port option without a value; the next parameter is never taken without ":".
      {{"-p", "8080"}, "Port not set.\n", 2},
      {{"--port", "8080"}, "Port not set.\n", 2},
      {{"-p8080"}, "Port not set.\n", 2},
      {{"-p:"}, "Port not set.\n", 2},
      {{"--port="}, "Port not set.\n", 2},
      // Invalid ports are reported where they stand, and the reading goes on.
      {{"-p:abc", "-v"}, invalidPort("abc") + "1.1.1\n", 0},
      {{"-p:8080", "-p:abc", "-h"}, invalidPort("abc") + usage, 0},
      {{"-p:0x50", "-p:1 ", "-v"}, invalidPort("0x50") + invalidPort("1 ") + "1.1.1\n", 0},
      {{"-p:" + thirtyDigits, "-v"}, invalidPort(thirtyDigits) + "1.1.1\n", 0},
      {{"-p:9223372036854775808", "-v"}, invalidPort("9223372036854775808") + "1.1.1\n", 0},
      {{"-p:" + invalidUtf8, "-v"}, invalidPort(invalidUtf8) + "1.1.1\n", 0},
      {{"-p:" + huge, "-v"}, invalidPort(huge) + "1.1.1\n", 0},
      // Unknown options are ignored silently, and do not use up the next parameter.
      {{"-x", "--foo=1", "-P:80", "-", "--", "-V", "-v"}, "1.1.1\n", 0},
      {{"--foo", "8080"}, "Error: Directory 'CWD/8080' does not exist.\n", 1},
      // Directory arguments that name no directory.
      {{"missing"}, "Error: Directory 'CWD/missing' does not exist.\n", 1},
      {{"file"}, "Error: Directory 'CWD/file' does not exist.\n", 1},
      {{"a", "b", "missing/"}, "Error: Directory 'CWD/a/b/missing/' does not exist.\n", 1},
      {{"/no/such/../dir"}, "Error: Directory '/no/such/../dir' does not exist.\n", 1},
      {{huge}, "Error: Directory 'CWD/" + huge + "' does not exist.\n", 1},
      {{invalidUtf8}, "Error: Directory 'CWD/" + invalidUtf8 + "' does not exist.\n", 1},
      // The first item that ends the program wins.
      {{"missing", "-h"}, "Error: Directory 'CWD/missing' does not exist.\n", 1},
      {{"-h", "missing"}, usage, 0},
      {{"a", "-v", "missing"}, "1.1.1\n", 0},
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
  const Case cases[] = {
      {{"-p:0"}, "", "http://0.0.0.0:", "CWD"},
      {{"-p:0", "-p:abc"}, invalidPort("abc"), "http://0.0.0.0:", "CWD"},  // keeps port 0
      {{"-a", "-p:0"}, "", "http://:", "CWD"},
      {{"--address=127.0.0.1", "-p=0"}, "", "http://127.0.0.1:", "CWD"},
      {{"-a:", "::1", "-p:0"}, "", "http://::1:", "CWD", false},  // the server is IPv4 only
      {{"-p:0", "--log:false", "-x"}, "", "http://0.0.0.0:", "CWD"},
      {{"-p:0", "a", "b"}, "", "http://0.0.0.0:", "CWD/a/b"},
      {{"-p:0", "a/b/"}, "", "http://0.0.0.0:", "CWD/a/b/"},
      {{"-p:0", "a/b/../.."}, "", "http://0.0.0.0:", "CWD"},
      {{"-p:0", "with blank/"}, "", "http://0.0.0.0:", "'CWD/with blank/'"},
      {{"-p:0", "a", "/"}, "", "http://0.0.0.0:", "/"},
      {{"-p:0", "//tmp/./"}, "", "http://0.0.0.0:", "/tmp/"},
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
    EXPECT_NE(server.bannerPort(), 0) << label;
    EXPECT_EQ(lines[2], "Directory:     " + withDirectory(c.directory, m_tree.root())) << label;
    if (!c.serves) {
      EXPECT_EQ(server.wait(), ProcessEnd::exited(1)) << label;
      EXPECT_TRUE(server.standardError().ends_with(" [OSError]\n")) << label;
      continue;
    }
    server.sendSignal(SIGINT);
    EXPECT_EQ(server.wait(), ProcessEnd::exited(0)) << label;
    EXPECT_EQ(server.standardError(), "") << label;
  }
}

}  // namespace
}  // namespace dorvale
