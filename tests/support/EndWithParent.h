#pragma once

// Ties a forked child's life to the test process that started it, so that nothing a test starts
// outlives the test however it ends: a failed assertion, a crash, ctest's time limit, SIGKILL.

#include <sys/types.h>

namespace dorvale::test {

// For a child between fork and exec (it makes async-signal-safe calls only): asks the kernel to
// send this process SIGKILL when the thread that forked it ends, and ends the child at once with
// exit status 125 when `parent` (the forking process's getpid(), taken before fork) has already
// ended. The request survives exec but not a change of user or group id: call it after those.
// Because it follows the forking thread, a child started from a thread of the test ends with
// that thread.
void endWithParent(pid_t parent);

}  // namespace dorvale::test
