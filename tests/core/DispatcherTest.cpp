#include "core/Dispatcher.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "core/Errors.h"
#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"

namespace dorvale {
namespace {

constexpr std::int64_t millisecond = 1'000'000;

// A raw registered socket end whose handler writes down every event it is given.
struct RecordingHandler final : ReadinessHandler {
  std::vector<std::uint32_t> events;
  std::function<void()> onFirstEvent;
  void onReady(std::uint32_t bits) override {
    events.push_back(bits);
    if (events.size() == 1 && onFirstEvent) {
      onFirstEvent();
    }
  }
};

struct RawPair {
  OwnedFd registered;
  OwnedFd peer;
};

RawPair newRegisteredPair(ReadinessHandler* handler) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  getGlobalDispatcher().registerSocket(fds[0], handler);
  getGlobalDispatcher().watchSocket(fds[0]);
  return RawPair{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A registered pair per handler, each with a byte waiting: every one of them is ready.
std::vector<RawPair> newReadyPairs(std::span<RecordingHandler> handlers) {
  std::vector<RawPair> pairs;
  for (RecordingHandler& handler : handlers) {
    pairs.push_back(newRegisteredPair(&handler));
    writeAll(pairs.back().peer.get(), "x");
  }
  return pairs;
}

std::size_t eventsDelivered(std::span<const RecordingHandler> handlers) {
  std::size_t count = 0;
  for (const RecordingHandler& handler : handlers) {
    count += handler.events.size();
  }
  return count;
}

void closeRegistered(OwnedFd& fd) {
  getGlobalDispatcher().unregisterSocket(fd.get());
  fd.reset();
}

struct WaitLimitCase {
  int timeout;
  bool callbacksQueued;
  std::optional<std::int64_t> untilTimer;
  int expected;
};

TEST(DispatcherTest, WaitLimitFollowsQueuedContinuationsAndTheEarliestTimer) {
  const WaitLimitCase cases[] = {
      {500, true, std::nullopt, 0},        // queued continuations never wait
      {500, true, 20 * millisecond, 0},    // ... whatever the timers say
      {500, false, std::nullopt, 500},     // idle: the caller's limit
      {-1, false, std::nullopt, -1},       // no limit at all
      {500, false, 20 * millisecond, 21},  // a timer: its distance plus one
      {10, false, 20 * millisecond, 10},   // the caller's limit is shorter
      {-1, false, 20 * millisecond, 21},   // no limit, but a timer
      {500, false, millisecond / 2, 1},    // less than a millisecond away
      {500, false, -5 * millisecond, 0},   // a deadline already passed
  };
  for (const WaitLimitCase& c : cases) {
    EXPECT_EQ(waitLimit(c.timeout, c.callbacksQueued, c.untilTimer), c.expected)
        << "timeout " << c.timeout << ", queued " << c.callbacksQueued;
  }
}

TEST(DispatcherTest, TurnWithNothingToWaitForRaisesValueError) {
  onFreshLoop([] {
    try {
      getGlobalDispatcher().runOnce(0);
      ADD_FAILURE() << "the turn returned";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.msg, "No handles or timers registered in dispatcher.");
    }
  });
}

TEST(DispatcherTest, IdleLoopReturnsFromEachTurnAfter500Milliseconds) {
  onFreshLoop([] {
    RawPair pair = newRegisteredPair(nullptr);
    getGlobalDispatcher().runOnce(0);  // takes the socket's first, writable event
    for (int turn = 0; turn < 2; ++turn) {
      auto start = std::chrono::steady_clock::now();
      getGlobalDispatcher().poll();
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, std::chrono::milliseconds(480));
      EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
    closeRegistered(pair.registered);
  });
}

TEST(DispatcherTest, VerifyPresenceRaisesForASocketThatIsNotRegistered) {
  RecordingHandler handler;
  RawPair pair = newRegisteredPair(&handler);
  int fd = pair.registered.get();
  EXPECT_NO_THROW(getGlobalDispatcher().verifyPresence(fd));
  closeRegistered(pair.registered);
  try {
    getGlobalDispatcher().verifyPresence(fd);
    FAIL() << "verifyPresence accepted a closed socket";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.msg,
              "Operation performed on a socket which has not been registered with the "
              "dispatcher yet.");
  }
}

TEST(DispatcherTest, BurstOfEventsIsHandedOutOnePerTurn) {
  onFreshLoop([] {
    RecordingHandler handlers[3];
    std::vector<RawPair> pairs = newReadyPairs(handlers);
    for (std::size_t turn = 1; turn <= 3; ++turn) {
      getGlobalDispatcher().runOnce(100);
      EXPECT_EQ(eventsDelivered(handlers), turn);
    }
    for (RawPair& pair : pairs) {
      closeRegistered(pair.registered);
    }
  });
}

TEST(DispatcherTest, ContinuationBehindReadinessRunsOnceEverySocketFoundReadyHasHadItsTurn) {
  onFreshLoop([] {
    RecordingHandler handlers[3];
    std::vector<RawPair> pairs = newReadyPairs(handlers);
    std::optional<std::size_t> deliveredBefore;
    std::optional<std::size_t> deliveredBeforeNextTurn;
    getGlobalDispatcher().callBehindReadiness([&] { deliveredBefore = eventsDelivered(handlers); });
    getGlobalDispatcher().callNextTurn(
        [&] { deliveredBeforeNextTurn = eventsDelivered(handlers); });
    for (int turn = 0; turn < 10 && !deliveredBefore; ++turn) {
      getGlobalDispatcher().runOnce(100);
    }
    // The next turn comes after one event; the place behind readiness after all three.
    EXPECT_EQ(deliveredBeforeNextTurn, 1u);
    EXPECT_EQ(deliveredBefore, 3u);

    // With nothing ready, it runs in the very next turn, which does not wait.
    bool ran = false;
    getGlobalDispatcher().callBehindReadiness([&] { ran = true; });
    auto started = std::chrono::steady_clock::now();
    getGlobalDispatcher().runOnce(500);
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    for (RawPair& pair : pairs) {
      closeRegistered(pair.registered);
    }
  });
}

TEST(DispatcherTest, ContinuationBehindReadinessOfASocketRunsOnlyWhileThatSocketIsRegistered) {
  onFreshLoop([] {
    RecordingHandler handlers[3];
    std::vector<RawPair> pairs = newReadyPairs(handlers);
    std::optional<std::size_t> deliveredBefore;
    getGlobalDispatcher().callBehindReadinessOf(
        pairs[0].registered.get(), [&] { deliveredBefore = eventsDelivered(handlers); });
    // A socket closed before its turn comes, its number taken by a new one meanwhile.
    RecordingHandler closedHandler;
    RecordingHandler reuserHandler;
    RawPair closed = newRegisteredPair(&closedHandler);
    bool closedRan = false;
    getGlobalDispatcher().callBehindReadinessOf(closed.registered.get(), [&] { closedRan = true; });
    closeRegistered(closed.registered);
    RawPair reuser = newRegisteredPair(&reuserHandler);
    for (int turn = 0; turn < 10 && !deliveredBefore; ++turn) {
      getGlobalDispatcher().runOnce(100);
    }
    EXPECT_EQ(deliveredBefore, 3u);
    getGlobalDispatcher().runOnce(0);
    EXPECT_FALSE(closedRan);
    closeRegistered(reuser.registered);
    for (RawPair& pair : pairs) {
      closeRegistered(pair.registered);
    }
  });
}

TEST(DispatcherTest, StaleEventOfAClosedSocketNeverReachesTheSocketThatReusesItsNumber) {
  onFreshLoop([] {
    // Both sockets are readable, so one wait brings an event for each. Whichever is handed
    // out first closes the other and opens a new socket on the number just freed.
    RecordingHandler first;
    RecordingHandler second;
    RecordingHandler reuser;
    RawPair firstPair = newRegisteredPair(&first);
    RawPair secondPair = newRegisteredPair(&second);
    RawPair reusingPair;
    int freedNumber = -1;
    auto closeOtherAndReuse = [&](RawPair& other) {
      freedNumber = other.registered.get();
      closeRegistered(other.registered);
      reusingPair = newRegisteredPair(&reuser);
    };
    first.onFirstEvent = [&] { closeOtherAndReuse(secondPair); };
    second.onFirstEvent = [&] { closeOtherAndReuse(firstPair); };
    writeAll(firstPair.peer.get(), "data");
    writeAll(secondPair.peer.get(), "data");

    for (int turn = 0; turn < 5; ++turn) {
      getGlobalDispatcher().runOnce(20);
    }
    ASSERT_EQ(reusingPair.registered.get(), freedNumber) << "the kernel gave another number";
    EXPECT_EQ(first.events.size() + second.events.size(), 1u);
    for (std::uint32_t events : reuser.events) {
      EXPECT_EQ(events & EPOLLIN, 0u) << "the new socket was told of data it never had";
    }
    for (RawPair* pair : {&firstPair, &secondPair, &reusingPair}) {
      if (pair->registered.valid()) {
        closeRegistered(pair->registered);
      }
    }
  });
}

TEST(DispatcherTest, TheLoopRunsOnTheRingWhereTheKernelSetsOneUpUnlessTheBuildForbidsIt) {
  onFreshLoop([] {
    bool kernelGivesARing = test::kernelSetsUpARing();
    EXPECT_EQ(test::loopRing() != nullptr, kernelGivesARing && DORVALE_LOOP_EPOLL == 0);
  });
}

TEST(DispatcherTest, TimersFireInDeadlineOrderAndShortenTheWait) {
  onFreshLoop([] {
    std::vector<int> fired;
    std::int64_t now = getMonoTime();
    getGlobalDispatcher().addTimer(now + 40 * millisecond, [&] { fired.push_back(2); });
    getGlobalDispatcher().addTimer(now + 20 * millisecond, [&] { fired.push_back(1); });
    auto start = std::chrono::steady_clock::now();
    // Each turn may wait a whole second unless a timer ends its wait sooner; a loop that
    // ignored its timers would take seconds here, and one that never fired them would stop
    // at the deadline instead of hanging.
    while (fired.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      getGlobalDispatcher().runOnce(1000);
    }
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  });
}

}  // namespace
}  // namespace dorvale
