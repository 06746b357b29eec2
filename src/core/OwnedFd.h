#pragma once

// A descriptor of any kind (socket, file, directory, epoll instance) owned by one object.

namespace dorvale {

// Owns one descriptor and closes it on destruction; move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : m_fd(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  // Inline, as the test is: most are empty (a send without a file, a moved-from one) and cost
  // no call.
  ~OwnedFd() {
    if (m_fd >= 0) {
      closeNow();
    }
  }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset() {
    if (m_fd >= 0) {
      closeNow();
    }
  }

 private:
  void closeNow() noexcept;

  int m_fd = -1;
};

}  // namespace dorvale
