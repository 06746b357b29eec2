#include "core/ring/Ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/AsyncSocket.h"
#include "core/Errors.h"
#include "support/ChildPromise.h"
#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/RefusedSubmissions.h"
#include "support/SocketPair.h"
#include "support/SocketReads.h"

namespace dorvale {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Sockets with every kind of operation under way on the ring, destroyed while the submission
// queue is full and the kernel takes no entries: nothing raises out of a destructor (which
// would end the process), each descriptor is closed at once, nothing still queued for one
// reaches the socket that gets its number next, and once the loop has waited again each peer
// sees the end of the stream: nothing in the kernel holds the files.
void destroySocketsWithTheQueueFullAndRefused() {
  Ring* ring = test::loopRing();
  require(ring != nullptr, "the loop runs on the ring");
  SocketPair kept = newSocketPair();  // so that the loop has something to wait for
  std::vector<SocketPair> receiving;
  for (int i = 0; i < 4; ++i) {
    receiving.push_back(newSocketPair());
    receiving.back().socket->receive();  // nothing comes: a receive of the ring waits
  }
  SocketPair sending = newSocketPair();
  sending.socket->send(std::string(4 * 1024 * 1024, 's'));  // nobody reads: a send waits
  AsyncSocketRef listener = newAsyncSocket();
  listener->bindAddr(0, "127.0.0.1");
  listener->listen();
  std::uint16_t port = getLocalAddr(listener->fd()).port;
  listener->acceptAddr();  // nobody connects: the accept waits
  runLoopFor(std::chrono::milliseconds(20));
  require(refuseSubmissionsOnThisThread(), "submissions are refused from now on");
  SocketPair queued = newSocketPair();
  queued.socket->receive();  // a receive that waits in the queue, not yet in the kernel
  require(fillTheQueueWhileSubmissionsAreRefused(*ring),
          "a full queue refuses an operation with EBUSY");

  // The queued receive must not go to the kernel on its number once that is another's.
  int number = queued.socket->fd();
  queued.socket.reset();
  SocketPair reuser = newSocketPair();
  require(reuser.socket->fd() == number, "the next socket gets the number just freed");
  writeAll(reuser.peer.get(), "fresh");

  std::vector<int> numbers;
  for (SocketPair& pair : receiving) {
    numbers.push_back(pair.socket->fd());
    pair.socket.reset();
  }
  numbers.push_back(sending.socket->fd());
  sending.socket.reset();
  numbers.push_back(listener->fd());
  listener.reset();
  for (int number : numbers) {
    require(!isOpen(number), "every destroyed socket's descriptor is closed at once");
  }

  runLoopFor(std::chrono::milliseconds(50));
  Future<std::string> fresh = receiveBytes(reuser.socket, 5);
  require(runUntilFinished(fresh, std::chrono::seconds(1)) && read(fresh) == "fresh",
          "the socket on the closed one's number gets its bytes");
  for (SocketPair& pair : receiving) {
    require(readToEnd(pair.peer.get(), std::chrono::seconds(1)).closed,
            "a receiving socket's peer sees the end of the stream");
  }
  ReadToEnd sent = readToEnd(sending.peer.get(), std::chrono::seconds(1));
  require(sent.closed && !sent.data.empty(),
          "the sending socket's peer reads what was sent, then the end of the stream");
  OwnedFd client = createNativeSocket();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0,
          "nobody listens on the listening socket's port any more");
  std::_Exit(0);
}

// A read and the close linked to it go to the kernel together or not at all: without room
// for both, the read fails at once, its file closed, and the loop waits for nothing.
void readAFileWithTheQueueFullAndRefused() {
  Ring* ring = test::loopRing();
  require(ring != nullptr, "the loop runs on the ring");
  require(refuseSubmissionsOnThisThread(), "submissions are refused from now on");
  require(fillTheQueueWhileSubmissionsAreRefused(*ring),
          "a full queue refuses an operation with EBUSY");
  OwnedFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int number = file.get();
  char byte = 0;
  try {
    ring->readAndClose(std::move(file), std::span(&byte, 1), nullptr);
    require(false, "the read fails");
  } catch (const OSError& error) {
    require(error.errorCode == EBUSY, "the read fails with EBUSY");
  }
  require(!ring->fileOperationsUnderWay(), "no file operation is left under way");
  require(!isOpen(number), "the file is closed");
  std::_Exit(0);
}

// An operation still queued when its socket's operations are cancelled without an entry
// never reaches the kernel, and ends as a cancelled one does: a multishot accept that came
// back with 0 would hand over descriptor 0 as a new connection.
void cancelAnAcceptThatNeverReachedTheKernel() {
  std::unique_ptr<Ring> ring = Ring::tryCreate();
  require(ring != nullptr, "a ring");
  OwnedFd listener = createNativeSocket(Blocking::No);
  bindAddr(listener.get(), 0, "127.0.0.1");
  listenNative(listener.get());
  require(refuseSubmissionsOnThisThread(), "submissions are refused from now on");
  std::uint32_t accept = ring->accept(SocketTarget{listener.get(), 1}, Ring::Shots::Multishot);
  require(fillTheQueueWhileSubmissionsAreRefused(*ring),
          "a full queue refuses an operation with EBUSY");
  ring->cancelNow(listener.get());
  for (int taken = 0; taken < 100'000; ++taken) {
    RingEvent* event = ring->next(100);
    require(event != nullptr, "the accept's completion comes");
    if (event->op == RingOp::RingAccept) {
      require(event->result == -ECANCELED, "the accept ends as cancelled");
      require(!event->more, "and is over");
      std::_Exit(0);
    }
  }
  std::fprintf(stderr, "accept %u never completed\n", accept);
  std::_Exit(1);
}

// The kernel refuses submissions while completions wait to be reaped (EBUSY), or when it is
// short of memory (EAGAIN); a seccomp filter makes it refuse on demand.
// The errno code a finished Future failed with; 0 when it did not fail with an OSError.
int failureCode(const Future<void>& future) {
  try {
    read(future);
  } catch (const OSError& error) {
    return error.errorCode;
  }
  return 0;
}

// A send that must go on from its completion (its socket took part of a long text), a file
// range that must wait for room again once its poll has completed, and a receive that must go on
// from its own (fewer bytes came than were asked for), while the kernel refuses submissions and the
// queue is full: each fails with EBUSY, as with an error of its socket, and nothing escapes the
// loop, which goes on serving another socket.
void continueOperationsWhileTheRingRefusesSubmissions() {
  Ring* ring = test::loopRing();
  require(ring != nullptr, "the loop runs on the ring");
  SocketPair sending = newSocketPair();
  Future<void> sent = sending.socket->send(std::string(4 * 1024 * 1024, 's'));
  SocketPair sendingFile = newSocketPair();
  OwnedFd file(::memfd_create("range", MFD_CLOEXEC));
  require(::ftruncate(file.get(), 4 * 1024 * 1024) == 0, "the file has its size");
  Future<void> fileSent = sendingFile.socket->sendFile("", std::move(file), 0, 4 * 1024 * 1024);
  SocketPair receiving = newSocketPair();
  Future<std::string> received = receiveBytes(receiving.socket, 10);
  SocketPair other = newSocketPair();
  Future<std::string> otherReceived = receiveBytes(other.socket, 2);
  runLoopFor(std::chrono::milliseconds(20));
  require(!finished(sent) && !finished(fileSent) && !finished(received),
          "the sends and the receive wait in the kernel");
  require(refuseSubmissionsOnThisThread(), "submissions are refused from now on");

  readAvailable(sending.peer.get());  // room for more of the send, not for all of it
  readAvailable(sendingFile.peer.get());
  writeAll(receiving.peer.get(), "half");
  // The loop's wait hands the queue to the kernel: it is filled again before every turn, so
  // that the completions of that wait find it full.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(finished(sent) && finished(fileSent) && finished(received)) &&
         std::chrono::steady_clock::now() < deadline) {
    require(fillTheQueueWhileSubmissionsAreRefused(*ring), "the submission queue fills");
    getGlobalDispatcher().runOnce(10);
  }
  require(failureCode(sent) == EBUSY, "the send fails with the kernel's refusal");
  require(failureCode(fileSent) == EBUSY, "the file range fails with the kernel's refusal");
  require(failureCode(received) == EBUSY, "the receive fails with the kernel's refusal");

  // The loop's waits still submit: the other socket is served.
  writeAll(other.peer.get(), "ok");
  require(runUntilFinished(otherReceived) && read(otherReceived) == "ok",
          "another socket receives");
  require(runUntilFinished(other.socket->send("fine")) && readUpTo(other.peer.get(), 4) == "fine",
          "another socket sends");
  std::_Exit(0);
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* reason = whyNothingCanRefuseTheRing()) {
      GTEST_SKIP() << reason;
    }
  }
};

TEST_F(RingTest, SocketsDestroyedWhileTheKernelRefusesAFullQueueAreClosedAllTheSame) {
  EXPECT_EXIT(onFreshLoop(destroySocketsWithTheQueueFullAndRefused), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(RingTest, AFileReadThatFindsNoRoomFailsWithoutLeavingAnythingUnderWay) {
  EXPECT_EXIT(onFreshLoop(readAFileWithTheQueueFullAndRefused), ::testing::ExitedWithCode(0), "");
}

TEST_F(RingTest, AnOperationCancelledBeforeItReachedTheKernelEndsAsCancelled) {
  EXPECT_EXIT(onFreshLoop(cancelAnAcceptThatNeverReachedTheKernel), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(RingTest, OperationsGoingOnFromCompletionsFailAloneWhenTheKernelRefusesTheirArm) {
  EXPECT_EXIT(onFreshLoop(continueOperationsWhileTheRingRefusesSubmissions),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dorvale
