#include "core/OwnedFd.h"

#include <unistd.h>

namespace dorvale {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    m_fd = other.release();
  }
  return *this;
}

int OwnedFd::release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void OwnedFd::reset() {
  if (m_fd >= 0) {
    // NOTE: close(2) is not retried on EINTR: on Linux the descriptor is gone either way, and a
    // second close could hit a number that was handed out again meanwhile.
    ::close(m_fd);
    m_fd = -1;
  }
}

}  // namespace dorvale
