#pragma once

// The ring of the calling thread's loop, for the tests of what only the ring does: null where
// the loop runs on epoll (as an epoll build's always does). Either way the loop exists after.

#include "core/ring/Ring.h"

namespace dorvale::test {

Ring* loopRing();

// Whether the kernel sets up a ring here, asked of it now; false in an epoll build.
bool kernelSetsUpARing();

// Leaves a completion waiting in the ring's queue, as the wait of a busy loop leaves other
// connections' completions: whether one waits.
bool leaveCompletionWaiting(Ring& ring);

}  // namespace dorvale::test
