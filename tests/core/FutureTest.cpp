/*
 * Checks how futures, coroutine tasks and the event loop work together. A test typically makes an
 * unfinished future, hangs a callback or a small coroutine on it, finishes it by hand, and then
 * turns the loop to see what ran and when. Finishing a future only queues its continuations on the
 * global dispatcher, so checks placed before and after the drain tell queued work from work done
 * inline. Errors take the same path: they are stored in the future and come out at a read, at a
 * wait, or from the loop through asyncCheck.
 */
#include "core/Future.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/LoopRunner.h"

namespace dorvale {
namespace {

// Records the order in which steps of a test run.
using Log = std::vector<std::string>;

// Tasks that outlive their starting statement own what they touch: shared, not referenced.
Future<int> addOneAfter(Future<int> input, std::shared_ptr<Log> log) {
  log->push_back("started");
  int value = co_await input;
  log->push_back("resumed");
  co_return value + 1;
}

// The co_await after the raise is not reached, but it makes this a coroutine. Without it the
// function would be an ordinary one and the error would go straight to the caller instead of into
// the returned future.
Future<void> raiseBeforeWaiting(Future<void> never) {
  raise(ValueError("early"));
  co_await never;
}

// Tests compare this function's name with the end of a trace entry's procname, so renaming it
// means changing them too.
Future<void> waitOn(Future<void> input) {
  co_await input;
}

struct SetsFlagOnDestruction {
  std::shared_ptr<bool> destroyed;
  ~SetsFlagOnDestruction() { *destroyed = true; }
};

// The guard lives in the coroutine frame, so the flag turns true when the body ends and the
// frame's locals are destroyed.
Future<void> holdUntil(Future<void> input, std::shared_ptr<bool> destroyed) {
  SetsFlagOnDestruction guard{std::move(destroyed)};
  co_await input;
}

// The std::move makes the wait see a temporary, which lets it take the value out of the future
// instead of copying it.
Future<std::string> echoTemporary(Future<std::string> input) {
  std::string moved = co_await std::move(input);
  co_return moved;
}

TEST(FutureTest, CompleteQueuesContinuationsInsteadOfRunningThem) {
  Log log;
  Future<void> f = newFuture<void>("test");
  // Capturing the local log by reference is fine here because the drain below runs the callback
  // before the test returns.
  addCallback(f, [&] { log.push_back("callback"); });
  complete(f);
  EXPECT_TRUE(log.empty());
  drainLoop();
  EXPECT_EQ(log, Log{"callback"});
}

TEST(FutureTest, AddCallbackOnFinishedFutureRunsOnNextPass) {
  Log log;
  Future<void> f = newFuture<void>("test");
  complete(f);
  addCallback(f, [&] { log.push_back("callback"); });
  EXPECT_TRUE(log.empty());
  drainLoop();
  EXPECT_EQ(log, Log{"callback"});
}

TEST(FutureTest, ContinuationsRunInTheOrderTheyWereQueued) {
  Log log;
  Future<void> f = newFuture<void>("test");
  addCallback(f, [&] { log.push_back("first"); });
  addCallback(f, [&] { log.push_back("second"); });
  // Goes first because it enters the loop's queue at once, while the callbacks on f enter it at
  // complete(f). That is also why "third", added later than this line, still follows "second".
  callSoon([&] { log.push_back("queued before completion"); });
  addCallback(f, [&] { log.push_back("third"); });
  complete(f);
  drainLoop();
  EXPECT_EQ(log, (Log{"queued before completion", "first", "second", "third"}));
}

// Logs `name` once `input` has finished.
Future<void> logAfter(Future<void> input, std::shared_ptr<Log> log, std::string name) {
  co_await input;
  log->push_back(name);
}

// Waiting tasks and callbacks, in every order, resume in the order they began to wait.
TEST(FutureTest, WaitingTasksAndCallbacksRunInTheOrderTheyWereAdded) {
  const std::vector<std::string> orders[] = {
      {"task", "callback"},
      {"callback", "task"},
      {"task", "task", "callback", "task"},
      {"callback", "task", "callback"},
  };
  for (const std::vector<std::string>& order : orders) {
    auto log = std::make_shared<Log>();
    Future<void> f = newFuture<void>("test");
    Log expected;
    std::vector<Future<void>> tasks;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The index keeps repeated kinds apart: the third order expects "task 0", "task 1",
      // "callback 2", "task 3".
      std::string name = order[i] + " " + std::to_string(i);
      expected.push_back(name);
      if (order[i] == "task") {
        tasks.push_back(logAfter(f, log, name));
      } else {
        addCallback(f, [log, name] { log->push_back(name); });
      }
    }
    complete(f);
    EXPECT_TRUE(log->empty());
    drainLoop();
    EXPECT_EQ(*log, expected);
    for (const Future<void>& task : tasks) {
      EXPECT_TRUE(finished(task));
    }
  }
}

TEST(FutureTest, ContinuationsQueuedDuringTheDrainRunInTheSamePass) {
  Log log;
  callSoon([&] {
    log.push_back("outer");
    callSoon([&] { log.push_back("inner"); });
  });
  // A single pass must run both: "inner" is queued while "outer" is running, and a drain over
  // several passes would hide a delay to the next one.
  getGlobalDispatcher().runOnce(0);
  EXPECT_EQ(log, (Log{"outer", "inner"}));
  EXPECT_FALSE(getGlobalDispatcher().hasQueuedCallbacks());
}

TEST(FutureTest, TaskWhoseFirstWaitIsOnAFinishedFutureRunsPastItInTheStartingCall) {
  auto log = std::make_shared<Log>();
  Future<int> input = newFuture<int>("test");
  complete(input, 41);
  Future<int> task = addOneAfter(input, log);
  EXPECT_EQ(*log, (Log{"started", "resumed"}));
  ASSERT_TRUE(finished(task));
  EXPECT_EQ(read(task), 42);
}

TEST(FutureTest, TaskWaitingOnAnUnfinishedFutureResumesOnlyInTheLoop) {
  auto log = std::make_shared<Log>();
  Future<int> input = newFuture<int>("test");
  Future<int> task = addOneAfter(input, log);
  EXPECT_EQ(*log, Log{"started"});
  // Completing from outside the loop must not resume the task inline, so the log still holds just
  // "started" until the drain.
  complete(input, 1);
  EXPECT_EQ(*log, Log{"started"});
  drainLoop();
  EXPECT_EQ(*log, (Log{"started", "resumed"}));
  EXPECT_EQ(read(task), 2);
}

TEST(FutureTest, TaskThatRaisesBeforeItsFirstWaitReturnsAFailedFuture) {
  Future<void> task;
  // The task is declared beforehand because the macro puts its statement in a block of its own,
  // and the checks below need the future.
  EXPECT_NO_THROW(task = raiseBeforeWaiting(newFuture<void>("never")));
  ASSERT_TRUE(finished(task));
  ASSERT_TRUE(failed(task));
  try {
    read(task);
    FAIL() << "read of a failed future returned";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.msg, "early");
  }
}

TEST(FutureTest, WaitOnAFailedFutureRaisesTheSameErrorWithTheWaitAsRaisePoint) {
  Future<void> input = newFuture<void>("test");
  Future<void> task = waitOn(input);
  // The error is handed over without being raised, so its trace starts empty. The wait then adds
  // entry 0 and the read below adds entry 1.
  fail(input, OSError("gone", 5));
  drainLoop();
  ASSERT_TRUE(failed(task));
  try {
    read(task);
    FAIL() << "read of a failed future returned";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, 5);
    // Stored straight, the error had no point; the wait in waitOn and this read added theirs.
    ASSERT_EQ(error.trace.size(), 2u);
    EXPECT_TRUE(error.trace[0].procname.ends_with("waitOn")) << error.trace[0].procname;
    EXPECT_EQ(error.trace[0].filename, "FutureTest.cpp");
  }
}

TEST(FutureTest, ReadOfAnUnfinishedFutureRaisesValueError) {
  Future<int> f = newFuture<int>("test");
  try {
    read(f);
    FAIL() << "read of an unfinished future returned";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.msg, "Future still in progress.");
  }
}

TEST(FutureTest, CompletingAFinishedFutureIsAnAssertionFailure) {
  Future<void> f = newFuture<void>("test");
  // A failure finishes a future just as a value does, so the complete that follows counts as a
  // second completion.
  fail(f, ValueError("first"));
  EXPECT_THROW(complete(f), AssertionDefect);
}

TEST(FutureTest, AsyncCheckRaisesAFailureOutOfTheLoopTurn) {
  Future<void> input = newFuture<void>("test");
  Future<void> task = waitOn(input);
  // Nobody reads this task, so its error surfaces from drainLoop. Its trace has the wait in waitOn
  // first, then asyncCheck where a read would otherwise stand.
  asyncCheck(task);
  fail(input, ValueError("unreadable"));
  try {
    drainLoop();
    FAIL() << "the failure did not leave the loop";
  } catch (const ValueError& error) {
    ASSERT_EQ(error.trace.size(), 2u);
    EXPECT_TRUE(error.trace[0].procname.ends_with("waitOn")) << error.trace[0].procname;
    EXPECT_EQ(error.trace[1].procname, "asyncCheck");
  }
  // Draining again shows that the loop is still usable after the raise and that the failure is not
  // raised a second time.
  drainLoop();
}

TEST(FutureTest, AsyncCheckOfACompletedTaskAndAnUnwatchedFailureLeaveNoTrace) {
  Future<void> input = newFuture<void>("test");
  Future<void> checked = waitOn(input);
  asyncCheck(checked);
  // Without asyncCheck a failure stays in its future: the drain below raises nothing, yet
  // failed(unwatched) holds.
  Future<void> unwatched = raiseBeforeWaiting(newFuture<void>("never"));
  complete(input);
  EXPECT_NO_THROW(drainLoop());
  EXPECT_TRUE(finished(checked));
  EXPECT_TRUE(failed(unwatched));
}

TEST(FutureTest, TaskFrameIsFreedWhenItsBodyEnds) {
  auto destroyed = std::make_shared<bool>(false);
  Future<void> input = newFuture<void>("test");
  // The test keeps both the task and its own pointer to the flag, so a true flag after the drain
  // comes from the body's end, not from dropping the last handle to the future.
  Future<void> task = holdUntil(input, destroyed);
  EXPECT_FALSE(*destroyed);
  complete(input);
  drainLoop();
  EXPECT_TRUE(*destroyed);
  EXPECT_TRUE(finished(task));
}

TEST(FutureTest, CleanMakesAFutureVarServeAnotherOperation) {
  FutureVar<std::string> line = newFutureVar<std::string>("test");
  mget(line) = "first";
  fail(line, ValueError("broken"));
  // Resets the finished state and the error but keeps the value, which is why the append below
  // yields "first and second".
  clean(line);
  EXPECT_FALSE(finished(line));
  EXPECT_FALSE(failed(line));
  Future<void> task = waitOn(line);
  mget(line) += " and second";
  complete(line);
  drainLoop();
  EXPECT_TRUE(finished(task));
  EXPECT_FALSE(failed(task));
  EXPECT_EQ(mget(line), "first and second");
}

TEST(FutureTest, WaitOnATemporaryMovesItsValueOut) {
  Future<std::string> input = newFuture<std::string>("test");
  complete(input, std::string(100, 'x'));
  // The handle is copied but its state is shared, so the empty value seen through input afterwards
  // shows that the wait moved the string out.
  Future<std::string> echoed = echoTemporary(input);
  EXPECT_EQ(read(echoed), std::string(100, 'x'));
  EXPECT_TRUE(input.value().empty());
}

TEST(FutureTest, SleepAsyncCompletesOnlyAfterItsDeadline) {
  // Taken before the timer is set, so the measured time covers the whole sleep. The two seconds
  // below merely bound a hang; the check is the lower limit of 30 ms.
  auto start = std::chrono::steady_clock::now();
  Future<void> slept = sleepAsync(30);
  EXPECT_FALSE(finished(slept));
  ASSERT_TRUE(runUntilFinished(slept, std::chrono::seconds(2)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace dorvale
