/*
 * Turns the calling thread's loop until a future finishes, the queue is empty or a time has
 * passed, and can run a test body on a new thread.
 */
#include "support/LoopRunner.h"

#include <exception>
#include <thread>

namespace dorvale {

bool runUntilFinished(const Future<void>& future, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The future is looked at before the clock, so one already finished gives true even with a limit
  // of zero.
  while (!finished(future)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    getGlobalDispatcher().runOnce(10);
  }
  return true;
}

void drainLoop() {
  Dispatcher& loop = getGlobalDispatcher();
  while (loop.hasQueuedCallbacks()) {
    loop.runOnce(0);
  }
}

void runLoopFor(std::chrono::milliseconds duration, std::chrono::milliseconds turn) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  Dispatcher& loop = getGlobalDispatcher();
  while (std::chrono::steady_clock::now() < deadline) {
    loop.runOnce(static_cast<int>(turn.count()));
  }
}

void onFreshLoop(const std::function<void()>& body) {
  std::exception_ptr raised;
  std::thread thread([&] {
    try {
      body();
    } catch (...) {
      // An exception that left the thread's function would end the process, so it is carried over
      // and raised again after the join.
      raised = std::current_exception();
    }
  });
  thread.join();
  if (raised) {
    std::rethrow_exception(raised);
  }
}

}  // namespace dorvale
