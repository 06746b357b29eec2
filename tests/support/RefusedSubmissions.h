#pragma once

// A kernel that refuses the ring's submissions, on demand: it refuses them while completions
// wait to be reaped (EBUSY), or when it is short of memory (EAGAIN), and a seccomp filter makes
// it refuse them for a test.

#include "core/ring/Ring.h"

namespace dorvale {

// Makes the kernel refuse with EBUSY every io_uring_enter(2) of the calling thread that only
// submits; the loop's waits (IORING_ENTER_GETEVENTS) still go through, submit and reap. False
// where no filter can be installed. A seccomp filter holds for the thread that installs it,
// and for good: a test installs it in a death test's child.
bool refuseSubmissionsOnThisThread();

// Why a test of refused submissions cannot run here (the loop runs on epoll, or no seccomp
// filter can be installed), or nothing when it can. The filter is tried on a thread of its
// own, which then ends.
const char* whyNothingCanRefuseTheRing();

// Fills `ring`'s submission queue once its submissions are refused: the next operation that
// needs an entry finds none until the loop waits again. False when the queue never filled, or
// an operation failed otherwise than with EBUSY.
bool fillTheQueueWhileSubmissionsAreRefused(Ring& ring);

}  // namespace dorvale
