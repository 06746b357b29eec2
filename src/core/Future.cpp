/*
 * Keeps the continuations of a Future and hands them to the loop when it finishes. addCallback and
 * addWaiter store a continuation while the Future is unfinished and queue it at once afterwards;
 * complete sets the flag and queues what was stored, and fail stores an error first and then takes
 * the same path. The sleep and yield functions at the end give the dispatcher a callback that
 * completes a new Future.
 */
#include "core/Future.h"

#include <utility>

namespace dorvale {

namespace {

Callback resumption(std::coroutine_handle<> waiter) {
  return [waiter] { waiter.resume(); };
}

bool hasFirstContinuation(const detail::FutureCore& core) {
  return core.firstWaiter || core.firstCallback;
}

[[noreturn, gnu::cold]] void raiseFinishedTwice(
    std::source_location where = std::source_location::current()) {
  raise(AssertionDefect("not finished(future)"), where);
}

// Every continuation but the usual lone waiting task, in the order they were added.
[[gnu::noinline]] void queueContinuations(detail::FutureCore& core) {
  if (core.firstWaiter) {
    resumeSoon(std::exchange(core.firstWaiter, nullptr));
  } else if (core.firstCallback) {
    callSoon(std::move(core.firstCallback));
    // Emptied explicitly, so that hasFirstContinuation cannot take a moved-from callback for a
    // waiting one.
    core.firstCallback = nullptr;
  }
  for (Callback& cb : core.moreCallbacks) {
    callSoon(std::move(cb));
  }
  core.moreCallbacks.clear();
}

}  // namespace

void addCallback(const Future<void>& f, Callback cb) {
  detail::FutureCore& core = f.core();
  if (core.finished) {
    callSoon(std::move(cb));
  } else if (!hasFirstContinuation(core)) {
    core.firstCallback = std::move(cb);
  } else {
    core.moreCallbacks.push_back(std::move(cb));
  }
}

void addWaiter(const Future<void>& f, std::coroutine_handle<> waiter) {
  detail::FutureCore& core = f.core();
  if (core.finished) {
    resumeSoon(waiter);
    return;
  }
  if (!hasFirstContinuation(core)) {
    core.firstWaiter = waiter;  // no Callback at all: the loop resumes it
    return;
  }
  // The first place is taken, so this waiter is wrapped as a Callback and lands in moreCallbacks,
  // behind those added earlier.
  addCallback(f, resumption(waiter));
}

void setCallback(const Future<void>& f, Callback cb) {
  // A dropped waiter is merely forgotten: its frame is neither resumed nor destroyed here.
  f.core().firstWaiter = nullptr;
  f.core().firstCallback = nullptr;
  f.core().moreCallbacks.clear();
  addCallback(f, std::move(cb));
}

void complete(const Future<void>& f) {
  detail::FutureCore& core = f.core();
  if (core.finished) {
    raiseFinishedTwice();
  }
  core.finished = true;
  // The usual continuation: one task waits, and the loop resumes it without a Callback.
  if (core.moreCallbacks.empty() && !core.firstCallback) {
    if (core.firstWaiter) {
      resumeSoon(std::exchange(core.firstWaiter, nullptr));
    }
    return;
  }
  queueContinuations(core);
}

void fail(const Future<void>& f, std::exception_ptr error) {
  // Stored before complete, so that the error is in place when the queued continuations run.
  f.core().error = std::move(error);
  complete(f);
}

namespace detail {

// An exception not derived from Error passes the handler by and leaves without a raise point.
void rethrowStoredError(const FutureCore& core, const std::source_location& where) {
  try {
    std::rethrow_exception(core.error);
  } catch (Error& error) {
    // The stored error object itself gains the point: every later waiter sees the whole path.
    error.addRaisePoint(where);
    throw;
  }
}

}  // namespace detail

void asyncCheck(const Future<void>& f) {
  // The captured copy of `f` keeps the state alive until the callback has run. The raise point is
  // this lambda's, not that of asyncCheck's caller.
  setCallback(f, [f] { detail::rethrowFailure(f.core(), std::source_location::current()); });
}

Future<void> completedFuture() {
  // One per thread, because the reference count is not atomic. Being finished already, it stores
  // no continuations of its callers.
  static thread_local const Future<void> done = [] {
    Future<void> f = newFuture<void>("completedFuture");
    complete(f);
    return f;
  }();
  return done;
}

Future<void> sleepAsync(int milliseconds) {
  Future<void> done = newFuture<void>("sleepAsync");
  // Milliseconds to nanoseconds, widened first: 2148 ms would already overflow a 32-bit int.
  getGlobalDispatcher().addTimer(getMonoTime() + std::int64_t{milliseconds} * 1'000'000,
                                 [done] { complete(done); });
  return done;
}

Future<void> yieldToLoop() {
  Future<void> done = newFuture<void>("yieldToLoop");
  getGlobalDispatcher().callNextTurn([done] { complete(done); });
  return done;
}

Future<void> yieldToReadySockets() {
  Future<void> done = newFuture<void>("yieldToReadySockets");
  getGlobalDispatcher().callBehindReadiness([done] { complete(done); });
  return done;
}

}  // namespace dorvale
