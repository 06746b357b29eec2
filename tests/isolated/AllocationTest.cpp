// Counts heap allocations on the hot paths. Replacing operator new concerns the whole process,
// hence an executable of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "http/Response.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"

namespace {

bool counting = false;
long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) {
    ++allocations;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace dorvale {
namespace {

// Allocations made while `work` runs.
template <class Work>
long allocationsDuring(Work work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

TEST(AllocationTest, LinesReadFromTheBufferAllocateNothing) {
  SocketPair pair = newSocketPair();
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    lines += "x-header-name: some value\r\n";
  }
  writeAll(pair.peer.get(), lines);
  FutureVar<std::string> line = newFutureVar<std::string>("test");
  mget(line).reserve(256);
  auto readLine = [&] {
    mget(line).clear();
    clean(line);
    Future<void> done = pair.socket->recvLineInto(line, 8192);
    ASSERT_TRUE(finished(done));
    ASSERT_EQ(mget(line), "x-header-name: some value");
  };
  {
    // The first one fills the buffer: at once on epoll, with the next wait on the ring.
    clean(line);
    Future<void> done = pair.socket->recvLineInto(line, 8192);
    ASSERT_TRUE(runUntilFinished(done));
    ASSERT_EQ(mget(line), "x-header-name: some value");
  }
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 1; i < 100; ++i) {
                readLine();
              }
            }),
            0);
}

TEST(AllocationTest, SmallAnswerAllocatesItsOneBufferAndIsOneSend) {
  SocketPair pair = newPacketPair();
  Request request;
  request.client = pair.socket;
  HttpHeaders headers = newHttpHeaders({{"Content-Type", "text/html"}});
  std::string content(1024, 'c');
  // Warms up what is made once per thread, and on the ring the spare text of its sends.
  ASSERT_TRUE(runUntilFinished(respond(request, 200, content, headers)));
  // On the ring the send finishes with a later turn, so it also makes the Future it finishes.
  const bool ring = getGlobalDispatcher().loopKind() == LoopKind::LoopRing;
  Future<void> sent;
  EXPECT_EQ(allocationsDuring([&] { sent = respond(request, 200, content, headers); }),
            ring ? 2 : 1);
  if (!ring) {
    EXPECT_TRUE(finished(sent));
  }
  ASSERT_TRUE(runUntilFinished(sent));
  EXPECT_EQ(readMessages(pair.peer.get()).size(), 2u);
}

}  // namespace
}  // namespace dorvale
