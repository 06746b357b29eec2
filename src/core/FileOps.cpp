#include "core/FileOps.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dorvale {

int openForReading(const char* path) {
  int fd = ::open(path, openForReadingFlags);
  return fd >= 0 ? fd : -errno;
}

void FileWait::onComplete(RingEvent& event) {
  m_result = event.result;
  // As a Future's completion would: the waiting task runs in the turn's drain, not here.
  callSoon([waiter = m_waiter] { waiter.resume(); });
}

Ring* FileWait::loopRing() {
  // A file of the ring's stays open for a turn or more; while descriptors are short, every
  // connection's file goes directly instead, open, read and closed at once, so that those
  // kept free for answers serve every request in turn rather than a few at once.
  // Past the ring's bound on file operations under way, the call is made directly as well: a
  // burst of requests then holds that many descriptors at most, not one per connection.
  // With no completion waiting, the loop's next turn would enter the kernel for little but
  // this operation, which the kernel performs at once, and then take a turn for its completion:
  // the direct call costs a system call too, but no turn. With completions waiting (a burst of
  // connections), the operation joins the enter that follows them, beside their operations.
  Dispatcher& loop = getGlobalDispatcher();
  Ring* ring = loop.ring();
  if (ring == nullptr || !ring->hasCompletion() || loop.spareDescriptors() == 0 ||
      !ring->canStartFileOperation()) {
    return nullptr;
  }
  return ring;
}

bool FileOpen::await_suspend(std::coroutine_handle<> waiter) {
  if (Ring* ring = loopRing()) {
    waitIn(waiter);
    ring->openFile(m_path, openForReadingFlags, this);
    return true;
  }
  m_result = openForReading(m_path);
  return false;
}

bool FileReadAndClose::await_suspend(std::coroutine_handle<> waiter) {
  if (Ring* ring = loopRing()) {
    waitIn(waiter);
    ring->readAndClose(std::move(m_file), m_into, this);
    return true;
  }
  ssize_t count = ::read(m_file.get(), m_into.data(), m_into.size());
  m_result = count >= 0 ? static_cast<int>(count) : -errno;
  m_file.reset();
  return false;
}

}  // namespace dorvale
