// Several loops, one thread each, on one port: every one of them serves, they answer as one
// loop does, their log lines stay whole, and the process ends from whichever thread a signal
// reaches.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/RawSocket.h"
#include "support/PipedServer.h"
#include "support/ProcessStatus.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

using namespace std::chrono_literals;

std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    threads.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return threads;
}

// Nanoseconds a thread has run (the first field of its schedstat), or its clock ticks of user
// and system time where the kernel keeps no schedstat.
std::int64_t runTime(pid_t pid, pid_t thread) {
  std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread);
  std::ifstream schedstat(task + "/schedstat");
  std::int64_t nanoseconds = 0;
  if (schedstat >> nanoseconds) {
    return nanoseconds;
  }
  std::ifstream stat(task + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::int64_t ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) {
      ticks += std::stoll(field);
    }
  }
  return ticks * 10'000'000;
}

unsigned coresOfThisProcess() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  EXPECT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  return static_cast<unsigned>(CPU_COUNT(&cores));
}

// Whether a socket of this process, with SO_REUSEPORT, can listen on `port` beside the server.
// With SO_REUSEADDR too, as the server binds: a connection of an earlier server on the same
// port, in TIME_WAIT under another user's suite, would otherwise refuse the bind, while no
// SO_REUSEADDR lets it share the port of a listener that lacks SO_REUSEPORT.
bool portSharedWithReusePort(std::uint16_t port) {
  OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void sendToThread(pid_t pid, pid_t thread, int signal) {
  ASSERT_EQ(::syscall(SYS_tgkill, pid, thread, signal), 0);
}

TEST(WorkersTest, EveryWorkerServesOnOnePortAndAnswersAsOneLoopDoes) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  tree.writeFile("dir/b.html", "<p>b</p>");
  ServerProcess one({"-a:127.0.0.1", "-p:0", tree.root()});
  ServerProcess four({"-a:127.0.0.1", "-p:0", "-w:4", tree.root()});
  ASSERT_TRUE(one.waitUntilServing()) << one.standardError();
  ASSERT_TRUE(four.waitUntilServing()) << four.standardError();
  EXPECT_EQ(threadsOf(one.pid()).size(), 1u);
  std::vector<pid_t> threads = threadsOf(four.pid());
  ASSERT_EQ(threads.size(), 4u);

  const char* requests[] = {
      "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /dir/ HTTP/1.1\r\nConnection: close\r\n\r\n",     // a listing
      "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n",  // the 404 page
      "HEAD /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n",   // the 501 page
      "GET /a.txt HTTP/1.0\r\n\r\n",                         // closed after the answer
  };
  for (const char* request : requests) {
    EXPECT_EQ(sendAndReadAll(four.bannerPort(), request), sendAndReadAll(one.bannerPort(), request))
        << request;
  }

  // The kernel spreads connections over the listening sockets by their addresses: among a few
  // hundred, every loop's thread gets work, and runs far longer than its idle turns take (a
  // few microseconds); the bound leaves room for answers that cost ten microseconds or less.
  std::map<pid_t, std::int64_t> before;
  for (pid_t thread : threads) {
    before[thread] = runTime(four.pid(), thread);
  }
  for (int index = 0; index < 800; ++index) {
    ASSERT_EQ(bodyOf(sendAndReadAll(four.bannerPort(), requests[0])), "hello") << index;
  }
  int busy = 0;
  std::string times;
  for (pid_t thread : threads) {
    std::int64_t ran = runTime(four.pid(), thread) - before[thread];
    times += std::to_string(ran) + " ";
    busy += ran >= 500'000 ? 1 : 0;
  }
  EXPECT_GE(busy, 2) << "nanoseconds per thread: " << times;
}

// The inodes of the sockets listening on `port` (IPv4), as "socket:[inode]", from /proc/net/tcp.
std::set<std::string> listenersOn(std::uint16_t port) {
  std::set<std::string> listeners;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) {
      listeners.insert("socket:[" + inode + "]");
    }
  }
  return listeners;
}

// What the descriptors of a thread's table stand for ("socket:[123]", a path, "pipe:[4]").
std::set<std::string> descriptorsOf(pid_t pid, pid_t thread) {
  std::set<std::string> targets;
  std::string table = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(table)) {
    std::error_code error;
    targets.insert(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return targets;
}

TEST(WorkersTest, EveryWorkerHoldsItsListeningSocketInATableOfItsOwn) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess three({"-a:127.0.0.1", "-p:0", "-w:3", tree.root()});
  ASSERT_TRUE(three.waitUntilServing()) << three.standardError();
  ASSERT_EQ(bodyOf(sendAndReadAll(three.bannerPort(), "GET /a.txt HTTP/1.0\r\n\r\n")), "hello");
  std::set<std::string> listeners = listenersOn(three.bannerPort());
  ASSERT_EQ(listeners.size(), 3u);
  // One table shared by every loop would show each thread all three listening sockets.
  for (pid_t thread : threadsOf(three.pid())) {
    std::set<std::string> held = descriptorsOf(three.pid(), thread);
    int listening = 0;
    for (const std::string& listener : listeners) {
      listening += held.contains(listener) ? 1 : 0;
    }
    EXPECT_EQ(listening, 1) << "thread " << thread;
  }
}

TEST(WorkersTest, WorkersValuesDoWhatTheReadmeSays) {
  unsigned cores = coresOfThisProcess();
  struct Case {
    std::string option;
    std::size_t threads;
    std::string firstOutput;  // before the banner
  };
  const Case cases[] = {
      {"-w:1", 1, ""},
      {"--workers:0", cores, ""},                          // one per core this process may use
      {"-w:" + std::to_string(cores + 2), cores + 2, ""},  // more than the cores: as asked
      {"-w:abc", 1,
       "Error: Invalid number of workers: 'abc'\nKeeping the number of workers set before.\n"},
  };
  for (const Case& c : cases) {
    ServerProcess server({"-a:127.0.0.1", "-p:0", c.option});
    ASSERT_TRUE(server.waitUntilServing()) << c.option << server.standardError();
    EXPECT_EQ(threadsOf(server.pid()).size(), c.threads) << c.option;
    EXPECT_TRUE(server.standardOutput().starts_with(c.firstOutput + "Dorvale v1.1.1\n"))
        << c.option << ": " << server.standardOutput();
    EXPECT_TRUE(sendAndReadAll(server.bannerPort(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"))
        << c.option;
  }
}

TEST(WorkersTest, OnlySeveralWorkersLetAnotherSocketShareThePort) {
  ServerProcess one({"-a:127.0.0.1", "-p:0"});
  ServerProcess two({"-a:127.0.0.1", "-p:0", "-w:2"});
  ASSERT_TRUE(one.waitUntilServing());
  ASSERT_TRUE(two.waitUntilServing());
  EXPECT_FALSE(portSharedWithReusePort(one.bannerPort()));  // no SO_REUSEPORT with one loop
  EXPECT_TRUE(portSharedWithReusePort(two.bannerPort()));   // the README's warning
}

TEST(WorkersTest, CtrlCOnAnyThreadPrintsExitingOnce) {
  ServerProcess server({"-a:127.0.0.1", "-p:0", "-w:3"});
  ASSERT_TRUE(server.waitUntilServing());
  std::string banner = server.standardOutput();
  std::vector<pid_t> threads = threadsOf(server.pid());
  ASSERT_EQ(threads.size(), 3u);
  // Two interrupts at once, on two threads other than the main one.
  std::vector<pid_t> workers;
  for (pid_t thread : threads) {
    if (thread != server.pid()) {
      workers.push_back(thread);
    }
  }
  sendToThread(server.pid(), workers[0], SIGINT);
  // The first may have ended the process already.
  if (::syscall(SYS_tgkill, server.pid(), workers[1], SIGINT) != 0) {
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_EQ(server.wait(), ProcessEnd::exited(0));
  EXPECT_EQ(server.standardOutput(), banner + "\nExiting...\n");
  EXPECT_EQ(server.standardError(), "");
}

TEST(WorkersTest, AFatalSignalOnAWorkerEndsTheProcessWithItsMessage) {
  ServerProcess server({"-a:127.0.0.1", "-p:0", "-w:2"});
  ASSERT_TRUE(server.waitUntilServing());
  std::vector<pid_t> threads = threadsOf(server.pid());
  ASSERT_EQ(threads.size(), 2u);
  pid_t worker = threads[0] == server.pid() ? threads[1] : threads[0];
  sendToThread(server.pid(), worker, SIGSEGV);
  EXPECT_EQ(server.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(server.standardError(),
            "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n");
}

TEST(WorkersTest, ABindThatFailsOnEveryLoopIsReportedOnceAfterTheBanner) {
  TempTree tree;
  ServerProcess one({"-a:192.0.2.1", "-p:0", tree.root()});  // no local address
  ServerProcess four({"-a:192.0.2.1", "-p:0", "-w:4", tree.root()});
  EXPECT_EQ(one.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(four.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(splitLines(four.standardOutput()).size(), 5u);
  ASSERT_NE(one.standardError(), "");
  EXPECT_EQ(four.standardError(), one.standardError());
}

TEST(WorkersTest, LoopsShareTheDescriptorLimitSoThatEveryAcceptedConnectionGetsItsFile) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "the sanitized server cannot run its own checks without a descriptor";
  }
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  // Far more connections than descriptors: each loop takes those its share allows and leaves
  // the rest in the backlog, never one that another loop's connections leave without a file.
  ServerProcess server({"--nofile=48", DORVALE_BINARY, "-a:127.0.0.1", "-p:0", "-w:4", tree.root()},
                       "", "/usr/bin/prlimit");
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  // Each asks as it connects: one that waited on its peer could be ended to make room.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int index = 0; index < 300; ++index) {
    connections.push_back(std::make_unique<RawConnection>(server.bannerPort()));
    connections.back()->send("GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  int answered = 0;
  for (auto& connection : connections) {
    std::string answer = connection->readUntilClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answered << ": " << answer;
    ++answered;
  }
}

std::string longTarget(int client, int index) {
  std::string target = "/";
  target += std::to_string(client);
  target += '-';
  target += std::to_string(index);
  target += '-';
  target.append(700, 'a');
  return target;
}

TEST(WorkersTest, LogLinesStayWholeWhileManyClientsReachManyWorkers) {
  TempTree tree;
  // A small pipe that the test reads in bursts: the loops' writes often find it full or take
  // only part of a line, the case in which a line of one thread could land inside another's.
  PipedServer server({"-l", "-a:127.0.0.1", "-p:0", "-w:4", tree.root()}, 4096);
  server.readBanner();
  std::uint16_t port = server.bannerPort();
  ASSERT_NE(port, 0) << server.consoleText() << server.standardError();
  std::size_t bannerSize = server.consoleText().size();

  constexpr int clients = 8;
  constexpr int perClient = 60;
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([client, port, &wrong] {
      for (int index = 0; index < perClient; ++index) {
        // A connection of its own each time, so that the kernel spreads them over the loops.
        std::string answer = sendAndReadAll(
            port, "GET " + longTarget(client, index) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        if (!answer.starts_with("HTTP/1.1 404 Not Found\r\n")) {
          ++wrong;
        }
      }
    });
  }
  for (int burst = 0; burst < 40; ++burst) {
    std::this_thread::sleep_for(20ms);
    server.readUntilQuiet(1ms);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  server.readUntilQuiet(1s);
  std::string console = server.consoleText().substr(bannerSize);

  static const std::regex logLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d - 127\.0\.0\.1 GET /(\d+)-(\d+)-a{700})");
  static const std::regex droppedLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d - log lines dropped while the console was )"
      R"(not reading: (\d+))");
  ASSERT_TRUE(console.ends_with("\n"));
  std::set<std::string> seen;
  std::size_t dropped = 0;
  for (const std::string& line : splitLines(console)) {
    std::smatch match;
    if (std::regex_match(line, match, logLine)) {
      EXPECT_TRUE(seen.insert(match[1].str() + "-" + match[2].str()).second) << line;
    } else if (std::regex_match(line, match, droppedLine)) {
      dropped += std::stoul(match[1].str());
    } else {
      ADD_FAILURE() << "not a whole line: " << line.substr(0, 200);
    }
  }
  EXPECT_EQ(seen.size() + dropped, static_cast<std::size_t>(clients * perClient));
}

}  // namespace
}  // namespace dorvale::test
