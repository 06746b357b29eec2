#include "support/LoopRing.h"

#include "core/Dispatcher.h"

namespace dorvale::test {

Ring* loopRing() {
  getGlobalDispatcher();  // made on first use, as on the ring: a test counts its descriptors
  return nullptr;
}

bool kernelSetsUpARing() {
  return false;
}

bool leaveCompletionWaiting(Ring& /*ring*/) {
  return false;
}

}  // namespace dorvale::test
