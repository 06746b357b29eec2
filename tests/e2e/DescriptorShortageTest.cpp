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

// Few enough that idle connections fill them quickly, enough for the server to start.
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

// Opens connections until the server holds every descriptor its limit allows, each accepted
// before the next is opened; empty when that does not happen in time.
std::vector<std::unique_ptr<RawConnection>> fillDescriptors(pid_t pid, std::uint16_t port) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (descriptorsExhausted(pid)) {
      return connections;
    }
    connections.push_back(std::make_unique<RawConnection>(port));
    while (!holdsServerEndOf(pid, *connections.back()) && !descriptorsExhausted(pid) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return {};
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
  ServerProcess server({"--nofile=" + std::to_string(descriptorLimit), DORVALE_BINARY,
                        "-a:127.0.0.1", "-p:0", tree.root()},
                       "", "/usr/bin/prlimit");
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  std::vector<std::unique_ptr<RawConnection>> connections =
      fillDescriptors(server.pid(), server.bannerPort());
  ASSERT_FALSE(connections.empty())
      << openDescriptors(server.pid()).value_or(0) << " descriptors held";

  Settings settings;
  settings.directory = tree.root();
  const std::string serverError = wire(sendServerError(newErrorPages(settings)));
  RawConnection& accepted = *connections.front();
  for (const char* target : {"/indexed/", "/plain/", "/"}) {
    accepted.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(accepted.readResponse(), serverError) << target;
  }

  // Once descriptors are free again, the same directories are answered as usual.
  std::size_t held = openDescriptors(server.pid()).value_or(0);
  connections.erase(connections.begin() + 1, connections.end());
  ASSERT_LE(waitForDescriptorsAtMost(server.pid(), held - 4).value_or(held), held - 4);
  accepted.send("GET /indexed/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(accepted.readResponse()), "<p>index</p>");
}

}  // namespace
}  // namespace dorvale::test
