#include "core/FileOps.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dorvale {
namespace {

// Whether a call tried on the kernel's caches alone was refused because they lack what it
// needs (or the file cannot be read so): the ring then performs it, off the loop.
bool cachesCannotAnswer(int result) {
  return result == -EAGAIN || result == -EOPNOTSUPP;
}

// Whether openat2(2) itself is missing or refused (an old kernel, a seccomp filter, a tool
// that runs the program and does not know the call), rather than the open it asked for.
bool openat2Refused(int result) {
  return result == -ENOSYS || result == -EINVAL || result == -E2BIG || result == -EPERM;
}

// open(2) as openForReading, but only where the kernel resolves the whole path from its caches
// (RESOLVE_CACHED); -EAGAIN where it would have to read the disk.
int openFromCaches(const char* path) {
  open_how how = {};
  how.flags = openForReadingFlags;
  how.resolve = RESOLVE_CACHED;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// read(2) from the file's position of what the page cache holds (RWF_NOWAIT): fewer bytes than
// asked where only part is there, -EAGAIN where none is.
int readFromCaches(int file, std::span<char> into) {
  iovec part = {into.data(), into.size()};
  ssize_t count = ::preadv2(file, &part, 1, -1, RWF_NOWAIT);
  return count >= 0 ? static_cast<int>(count) : -errno;
}

}  // namespace

int openForReading(const char* path) {
  int fd = ::open(path, openForReadingFlags);
  return fd >= 0 ? fd : -errno;
}

void FileWait::onComplete(RingEvent& event) {
  m_result = event.result;
  // As a Future's completion would: the waiting task runs in the turn's drain, not here.
  resumeSoon(m_waiter);
}

Ring* FileWait::loopRing() {
  // A file of the ring's stays open for a turn or more; while descriptors are short, every
  // connection's file goes directly instead, open, read and closed at once, so that those
  // kept free for answers serve every request in turn rather than a few at once.
  // Past the ring's bound on file operations under way, the call is made directly as well: a
  // burst of requests then holds that many descriptors at most, not one per connection.
  Dispatcher& loop = getGlobalDispatcher();
  Ring* ring = loop.ring();
  if (ring == nullptr || loop.spareDescriptors() == 0 || !ring->canStartFileOperation()) {
    return nullptr;
  }
  return ring;
}

// With no completion waiting, the loop's next turn would enter the kernel for little but this
// operation, which the kernel performs at once when its caches hold what it needs, and then
// take a turn for its completion: the direct call costs a system call too, but no turn. With
// completions waiting (a burst of connections), the operation joins the enter that follows
// them, beside their operations.
bool FileWait::quiet(const Ring& ring) {
  return !ring.hasCompletion();
}

bool FileOpen::await_suspend(std::coroutine_handle<> waiter) {
  if (Ring* ring = loopRing()) {
    if (quiet(*ring)) {
      m_result = openFromCaches(m_path);
      if (openat2Refused(m_result)) {
        m_result = openForReading(m_path);
        return false;
      }
      if (!cachesCannotAnswer(m_result)) {
        return false;
      }
    }
    waitIn(waiter);
    ring->openFile(m_path, openForReadingFlags, this);
    return true;
  }
  m_result = openForReading(m_path);
  return false;
}

bool FileReadAndClose::await_suspend(std::coroutine_handle<> waiter) {
  if (Ring* ring = loopRing()) {
    if (quiet(*ring)) {
      // What the page cache holds at once, to the end of the file or of `m_into`; the ring
      // reads the rest, if any, from the position this leaves.
      for (;;) {
        int count = readFromCaches(m_file.get(), m_into);
        if (count > 0 && static_cast<std::size_t>(count) < m_into.size()) {
          m_readAtOnce += count;
          m_into = m_into.subspan(static_cast<std::size_t>(count));
          continue;
        }
        if (count >= 0 || !cachesCannotAnswer(count)) {
          m_result = count;
          m_file.reset();
          return false;
        }
        break;
      }
    }
    waitIn(waiter);
    ring->readAndClose(std::move(m_file), m_into, this);
    return true;
  }
  ssize_t count = ::read(m_file.get(), m_into.data(), m_into.size());
  m_result = count >= 0 ? static_cast<int>(count) : -errno;
  m_file.reset();
  return false;
}

int FileReadAndClose::await_resume() const noexcept {
  // A read that fails after some bytes came at once gives those bytes, as read(2) would.
  if (m_readAtOnce > 0 && m_result < 0) {
    return m_readAtOnce;
  }
  return m_readAtOnce + m_result;
}

}  // namespace dorvale
