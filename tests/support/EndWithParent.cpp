#include "support/EndWithParent.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace dorvale::test {

void endWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    ::_exit(125);
  }
  // A parent that ended between fork and the request has handed this child to a reaper already,
  // and its death will never be signalled.
  if (::getppid() != parent) {
    ::_exit(125);
  }
}

}  // namespace dorvale::test
