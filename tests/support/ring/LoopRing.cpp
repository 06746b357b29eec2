#include "support/LoopRing.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/Dispatcher.h"
#include "core/ring/RingBackend.h"

namespace dorvale::test {

Ring* loopRing() {
  auto* ring = dynamic_cast<RingBackend*>(&getGlobalDispatcher().backend());
  return ring != nullptr ? &ring->ring() : nullptr;
}

bool kernelSetsUpARing() {
  return Ring::tryCreate() != nullptr;
}

bool leaveCompletionWaiting(Ring& ring) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  OwnedFd reading(ends[0]);
  OwnedFd writing(ends[1]);
  // The cancellation of a pipe's operations, of which it has none, ends at once.
  ring.cancelNow(reading.get());
  return ring.hasCompletion();
}

}  // namespace dorvale::test
