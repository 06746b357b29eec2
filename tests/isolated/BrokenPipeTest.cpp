// A process that serves with the HTTP layer, ignoring SIGPIPE as the program does from start-up,
// must survive a peer that goes away while a file is sent to it, and pay nothing per call for
// it. sendfile(2) has no MSG_NOSIGNAL: a send to a connection that the peer has reset raises
// SIGPIPE, whose default ends the process. This executable sets SIGPIPE's disposition and mask
// itself, and stands in for the C library's calls that change a thread's signal mask to count
// them, hence an executable of its own.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/Response.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace {

// Calls that change or read a thread's signal mask, from any thread, while `counting`.
std::atomic<bool> counting = false;
std::atomic<long> maskCalls = 0;

using MaskCall = int(int, const sigset_t*, sigset_t*);

int countedMaskCall(const char* name, int how, const sigset_t* set, sigset_t* old) {
  if (counting) {
    ++maskCalls;
  }
  auto* next = reinterpret_cast<MaskCall*>(::dlsym(RTLD_NEXT, name));
  return next(how, set, old);
}

}  // namespace

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return countedMaskCall("pthread_sigmask", how, set, old);
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return countedMaskCall("sigprocmask", how, set, old);
}

namespace dorvale {
namespace {

constexpr std::size_t bigFileSize = 16 * 1024 * 1024;
const std::string fileRequest = "GET /file HTTP/1.1\r\nHost: x\r\n\r\n";

// Answers every request with the whole of the file at `path`, of `size` bytes, through sendfile.
Future<void> sendWholeFile(const Request& request, std::string path, std::size_t size) {
  std::vector<HeaderPair> headers = {{"content-type", "application/octet-stream"}};
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  co_await respondFile(request, 200, headers, std::move(file), size);
}

// A server that answers every request with a file of `size` bytes of 'f', made in `tree`.
TestServer newFileServer(test::TempTree& tree, std::size_t size) {
  std::string path = tree.writeFile("file", std::string(size, 'f'));
  return TestServer(
      [path, size](const Request& request) { return sendWholeFile(request, path, size); });
}

// Peers that ask for the big file and go away, before its first bytes and under way.
void askAndGoAway(const TestServer& server, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Gone at once: the server's first bytes meet a closed socket, which answers with a reset
    // while the server's side is half closed (the reset then reads as EPIPE).
    OwnedFd closed = server.connect();
    writeAll(closed.get(), fileRequest);
    closed.reset();
    // Gone under way: reset after the first bytes of the answer.
    OwnedFd reset = server.connect();
    writeAll(reset.get(), fileRequest);
    EXPECT_FALSE(readUpTo(reset.get(), 1000).empty());
    resetConnection(std::move(reset));
  }
}

// Reads `count` answers with the file of `size` bytes from `connection`, one after the other.
void expectWholeFiles(int connection, std::size_t size, int count) {
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
      std::to_string(size) + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    writeAll(connection, fileRequest);
    std::string answer = readUpTo(connection, head.size() + size, std::chrono::seconds(20));
    ASSERT_EQ(answer.size(), head.size() + size);
    EXPECT_TRUE(answer.starts_with(head));
    EXPECT_TRUE(answer.ends_with(std::string(1000, 'f')));
  }
}

TEST(BrokenPipeTest, AFileSentToAPeerThatWentAwayDoesNotEndTheProcess) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program's start-up does
  test::TempTree tree;
  {
    TestServer server = newFileServer(tree, bigFileSize);
    askAndGoAway(server, 20);
    // Still serving, and in this very process.
    OwnedFd last = server.connect();
    expectWholeFiles(last.get(), bigFileSize, 1);
  }
  ::signal(SIGPIPE, SIG_DFL);
}

// Sets SIGPIPE's disposition and the calling thread's mask of it, and puts both back.
class SigpipeState {
 public:
  SigpipeState(void (*disposition)(int), bool blocked) {
    ::signal(SIGPIPE, disposition);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
  }
  SigpipeState(const SigpipeState&) = delete;
  SigpipeState& operator=(const SigpipeState&) = delete;
  ~SigpipeState() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
  }
};

TEST(BrokenPipeTest, FilesSentWhereSigpipeCannotEndTheProcessChangeNoSignalMask) {
  struct Case {
    const char* what;
    void (*disposition)(int);
    bool blocked;  // on the thread that starts the server, whose loop's thread inherits it
  };
  const Case cases[] = {
      {"ignored by the process, as the program does at start-up", SIG_IGN, false},
      {"blocked on the serving thread", SIG_DFL, true},
      {"both", SIG_IGN, true},
  };
  constexpr std::size_t fileSize = 64 * 1024;
  constexpr int answers = 20;  // each one sendfile at least
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SigpipeState state(c.disposition, c.blocked);
    test::TempTree tree;
    TestServer server = newFileServer(tree, fileSize);
    OwnedFd connection = server.connect();
    maskCalls = 0;
    counting = true;
    expectWholeFiles(connection.get(), fileSize, answers);
    counting = false;
    EXPECT_EQ(maskCalls, 0);
  }
}

}  // namespace
}  // namespace dorvale
