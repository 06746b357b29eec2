/*
 * Lets a coroutine await a file's open, or its read and close: with a ring the operation is queued
 * and its completion schedules the resumption; without one the calls run at once and the coroutine
 * never suspends.
 */
#include "core/RingFileOps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dorvale {

void RingFileWait::onComplete(RingEvent& event) {
  m_result = event.result;
  // As a Future's completion would: the waiting task runs in the turn's drain, not here.
  callSoon([waiter = m_waiter] { waiter.resume(); });
}

Ring* RingFileWait::loopRing() {
  return getGlobalDispatcher().ring();
}

bool RingOpen::await_suspend(std::coroutine_handle<> waiter) {
  if (Ring* ring = loopRing()) {
    waitIn(waiter);
    ring->openFile(m_path, this);
    return true;
  }
  // O_NONBLOCK keeps a FIFO that has no writer from blocking the whole loop here.
  int fd = ::open(m_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // Same form as a ring result: a missing file gives -ENOENT.
  m_result = fd >= 0 ? fd : -errno;
  return false;
}

bool RingReadAndClose::await_suspend(std::coroutine_handle<> waiter) {
  if (Ring* ring = loopRing()) {
    waitIn(waiter);
    ring->readAndClose(std::move(m_file), m_into, this);
    return true;
  }
  ssize_t count = ::read(m_file.get(), m_into.data(), m_into.size());
  // errno is read before the reset below, whose close could overwrite it.
  m_result = count >= 0 ? static_cast<int>(count) : -errno;
  m_file.reset();
  return false;
}

}  // namespace dorvale
