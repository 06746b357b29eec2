#pragma once

// A descriptor of any kind (socket, file, directory, epoll instance) owned by one object.

namespace dorvale {

// Owns one descriptor and closes it on destruction; move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : m_fd(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release();
  void reset();

 private:
  int m_fd = -1;
};

}  // namespace dorvale
