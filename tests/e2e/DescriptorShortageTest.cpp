// A server that has no descriptor left cannot open a directory to read it. That is a failure
// to read, answered with the 500 page as for a file, never a listing that claims the
// directory is empty (nor one that hides its index file).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Pages.h"
#include "app/Settings.h"
#include "http/HttpCode.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

// Few enough that a few connections and unread answers take them all, enough for the server
// to start.
constexpr std::size_t descriptorLimit = 24;

std::string wire(const Reply& reply) {
  std::string text = "HTTP/1.1 " + std::string(statusText(reply.code)) + "\r\n";
  if (!reply.contentType.empty()) {
    text += "content-type: " + std::string(reply.contentType) + "\r\n";
  }
  text += "Content-Length: " + std::to_string(reply.body().size()) + "\r\n\r\n";
  return text + std::string(reply.body());
}

// Whether every descriptor number below the limit is taken in process `pid`: the limit bounds
// the numbers, so a descriptor inherited above it leaves one below it free.
bool descriptorsExhausted(pid_t pid) {
  std::error_code error;
  std::vector<bool> taken(descriptorLimit, false);
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::size_t number = std::stoul(entry.path().filename().string());
    if (number < descriptorLimit) {
      taken[number] = true;
    }
  }
  return !error && std::find(taken.begin(), taken.end(), false) == taken.end();
}

// Whether process `pid` holds a descriptor of the server's end of `connection`. Found by the
// pair of ports in /proc/PID/net/tcp, whose inode column stays 0 until the connection is
// accepted, then in /proc/PID/fd: a count of descriptors could not tell, since the connection
// that waitUntilServing probes with may be closed at the same moment and free a number.
bool holdsServerEndOf(pid_t pid, const RawConnection& connection) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t length = sizeof local;
  if (::getsockname(connection.descriptor(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return false;
  }
  length = sizeof peer;
  if (::getpeername(connection.descriptor(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return false;
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    auto portOf = [](const std::string& address) {
      return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (portOf(localAddress) == ntohs(peer.sin_port) &&
        portOf(remoteAddress) == ntohs(local.sin_port)) {
      break;
    }
    inode.clear();
  }
  if (inode.empty() || inode == "0") {
    return false;
  }
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string() == "socket:[" + inode + "]") {
      return true;
    }
  }
  return false;
}

// A file far larger than what the socket buffers on both sides take: the answer of a peer that
// reads none of it waits, and holds the file's descriptor, until that peer goes.
constexpr std::uintmax_t unreadSize = std::uintmax_t{256} << 20;

// Connections to a server with every descriptor of its limit taken: `asker`, accepted and
// idle, and `holders`, each holding a file by not reading its answer. Idle connections alone
// cannot take them all, since accepting stops short of the limit to keep descriptors for
// answers; answers that nobody reads can. Empty when that does not happen in time.
struct Exhausted {
  std::unique_ptr<RawConnection> asker;
  std::vector<std::unique_ptr<RawConnection>> holders;
  std::vector<std::unique_ptr<RawConnection>> idle;  // accepted or waiting to be, kept open
};

Exhausted exhaustDescriptors(pid_t pid, std::uint16_t port) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::unique_ptr<RawConnection>> opened;
  for (std::size_t i = 0; i < descriptorLimit; ++i) {
    opened.push_back(std::make_unique<RawConnection>(port));
  }
  settledDescriptors(pid);
  Exhausted exhausted;
  for (std::unique_ptr<RawConnection>& connection : opened) {
    if (descriptorsExhausted(pid) || std::chrono::steady_clock::now() >= end) {
      break;
    }
    if (!holdsServerEndOf(pid, *connection)) {
      exhausted.idle.push_back(std::move(connection));  // still in the backlog
      continue;
    }
    if (!exhausted.asker) {
      exhausted.asker = std::move(connection);
      continue;
    }
    std::size_t before = openDescriptors(pid).value_or(0);
    connection->send("GET /unread.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    waitForDescriptorsAtLeast(pid, before + 1, std::chrono::seconds(1));
    exhausted.holders.push_back(std::move(connection));
  }
  if (!exhausted.asker || !descriptorsExhausted(pid)) {
    return {};
  }
  for (std::unique_ptr<RawConnection>& connection : opened) {
    if (connection) {
      exhausted.idle.push_back(std::move(connection));
    }
  }
  return exhausted;
}

TEST(DescriptorShortageTest, ADirectoryAskedForWithoutADescriptorLeftIsA500) {
  if (sanitizedBuild()) {
    // NOTE: the sanitizers' runtime opens a pipe to tell whether memory is readable before it
    // checks an object's type; with every descriptor taken that fails, and it reports a
    // well-formed exception object as broken and ends the server.
    GTEST_SKIP() << "the sanitized server cannot run its own checks without a descriptor";
  }
  TempTree tree;
  tree.writeFile("indexed/index.html", "<p>index</p>");
  tree.writeFile("plain/a.txt", "a");
  std::filesystem::resize_file(tree.writeFile("unread.bin"), unreadSize);  // sparse
  ServerProcess server({"--nofile=" + std::to_string(descriptorLimit), DORVALE_BINARY,
                        "-a:127.0.0.1", "-p:0", tree.root()},
                       "", "/usr/bin/prlimit");
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  Exhausted exhausted = exhaustDescriptors(server.pid(), server.bannerPort());
  ASSERT_TRUE(exhausted.asker) << openDescriptors(server.pid()).value_or(0) << " descriptors held";

  Settings settings;
  settings.directory = tree.root();
  const std::string serverError = wire(sendServerError(newErrorPages(settings)));
  RawConnection& accepted = *exhausted.asker;
  for (const char* target : {"/indexed/", "/plain/", "/"}) {
    accepted.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(accepted.readResponse(), serverError) << target;
  }

  // Once the unread answers are given up, the same directories are answered as usual.
  exhausted.holders.clear();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (descriptorsExhausted(server.pid()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(descriptorsExhausted(server.pid()));
  accepted.send("GET /indexed/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(accepted.readResponse()), "<p>index</p>");
}

}  // namespace
}  // namespace dorvale::test
