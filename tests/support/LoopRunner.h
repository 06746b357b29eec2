#pragma once

// Drives this thread's loop from a test, always within a time limit.

#include <chrono>
#include <functional>

#include "core/Future.h"

namespace dorvale {

// Runs loop turns until `future` has finished or `limit` has passed; whether it finished.
bool runUntilFinished(const Future<void>& future,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs turns that do not wait until no continuation is queued.
void drainLoop();

// Runs turns of at most `turn` each for `duration`: lets the loop work while a test waits.
void runLoopFor(std::chrono::milliseconds duration,
                std::chrono::milliseconds turn = std::chrono::milliseconds(5));

// Runs `body` on a thread of its own, so on a loop of its own that nothing else has touched,
// and passes on what it raises.
void onFreshLoop(const std::function<void()>& body);

}  // namespace dorvale
