#include "core/OwnedFd.h"

#include <unistd.h>

namespace dorvale {

void OwnedFd::closeNow() noexcept {
  // NOTE: close(2) is not retried on EINTR: on Linux the descriptor is gone either way, and a
  // second close could hit a number that was handed out again meanwhile.
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace dorvale
