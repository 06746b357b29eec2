#include "support/RefusedSubmissions.h"

// An epoll build has no ring to refuse.

namespace dorvale {

bool refuseSubmissionsOnThisThread() {
  return false;
}

const char* whyNothingCanRefuseTheRing() {
  return "the loop runs on epoll";
}

bool fillTheQueueWhileSubmissionsAreRefused(Ring& /*ring*/) {
  return false;
}

}  // namespace dorvale
