#include "core/OutputQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/Errors.h"
#include "core/WriteAll.h"

namespace dorvale {
namespace {

// The readiness that lets a waiting flush try again: room, or an end that the write reports.
constexpr std::uint32_t writableEvents = EPOLLOUT | EPOLLERR | EPOLLHUP;

// A description of the console's pipe or terminal of the queue's own, non-blocking: opening
// /proc/self/fd/N opens the object anew rather than duplicating the shared description, whose
// O_NONBLOCK would reach the shell and every other process writing to it. O_NOCTTY: a terminal
// opened here never becomes the process's controlling one.
OwnedFd openOwnDescription(int console) {
  std::string path = "/proc/self/fd/" + std::to_string(console);
  return OwnedFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

}  // namespace

OutputQueue::Change::Change(OutputQueue& queue) : m_queue(queue) {
  // Only the end of the process, on another thread, can hold the queue while the lock is ours;
  // it ends the process without giving the queue back.
  bool idle = false;
  while (!m_queue.m_changing.compare_exchange_weak(idle, true)) {
    idle = false;
    ::sched_yield();
  }
}

OutputQueue::Change::~Change() {
  m_queue.m_changing.store(false);
  if (int held = m_queue.m_heldSignal.exchange(0); held != 0) {
    ::raise(held);
  }
}

OutputQueue::OutputQueue(int console, std::size_t capacity, DroppedNotice notice)
    : m_console(console),
      m_capacity(capacity),
      m_notice(std::move(notice)),
      m_self(std::make_shared<OutputQueue*>(this)) {
  struct stat status = {};
  if (::fstat(console, &status) != 0) {
    return;
  }
  if (S_ISSOCK(status.st_mode)) {
    m_own = OwnedFd(::fcntl(console, F_DUPFD_CLOEXEC, 0));
    m_mode = m_own.valid() ? Mode::Socket : Mode::Blocking;
  } else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(console))) {
    // Refused (no /proc, a pipe of another user): the console is written as before.
    m_own = openOwnDescription(console);
    m_mode = m_own.valid() ? Mode::OwnDescription : Mode::Blocking;
  }
}

OutputQueue::~OutputQueue() {
  if (m_registered) {
    getGlobalDispatcher().unregisterSocket(m_own.get());
  }
}

void OutputQueue::write(std::string_view text) {
  std::lock_guard lock(m_mutex);
  if (m_mode == Mode::Blocking) {
    writeAll(m_console, text);
    return;
  }
  Change change(*this);
  if (m_gone) {
    return;
  }
  // A text larger than the queue could be cut by a partial write with nowhere to put its rest.
  if (m_dropped == 0 && waitingBytes() == 0 && text.size() <= m_capacity) {
    std::ptrdiff_t taken = writeSome(text);
    if (taken < 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(taken));
    if (text.empty()) {
      return;
    }
  }
  // Once a text is left out, so is every other until the console reads again: the notice then
  // goes in (flush) ahead of any text that follows.
  if (m_dropped != 0 || !append(text)) {
    ++m_dropped;
    m_exitNotice = m_notice(m_dropped);
    return;
  }
  waitUntilWritable();
}

bool OutputQueue::writeWaitingAtExit(int signal, std::string_view farewell) noexcept {
  // Taken for good: a thread that would change the queue now waits until the process ends.
  bool idle = false;
  if (!m_changing.compare_exchange_strong(idle, true)) {
    m_heldSignal.store(signal);
    return false;
  }
  std::string_view parts[] = {
      m_buffer != nullptr ? std::string_view(m_buffer.get() + m_head, m_tail - m_head)
                          : std::string_view(),
      m_dropped != 0 ? std::string_view(m_exitNotice) : std::string_view(), farewell};
  if (m_mode == Mode::Blocking) {
    for (std::string_view part : parts) {
      writeAll(m_console, part);
    }
    return true;
  }
  // A console that does not read must not keep the process from ending: it gets one bounded
  // wait for all of it, and what it has not taken by then is lost with the process.
  timespec start = {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (std::string_view part : parts) {
    if (!writeBeforeExitDeadline(part, start)) {
      break;
    }
  }
  return true;
}

bool OutputQueue::writeBeforeExitDeadline(std::string_view text, const timespec& start) noexcept {
  while (!text.empty() && !m_gone) {
    ssize_t written = m_mode == Mode::Socket ? ::send(m_own.get(), text.data(), text.size(),
                                                      MSG_DONTWAIT | MSG_NOSIGNAL)
                                             : ::write(m_own.get(), text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long spentMs =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spentMs >= exitWaitMs) {
      return false;
    }
    pollfd watched = {m_own.get(), POLLOUT, 0};
    ::poll(&watched, 1, static_cast<int>(exitWaitMs - spentMs));
  }
  return !m_gone;
}

void OutputQueue::onReady(std::uint32_t events) {
  if ((events & writableEvents) != 0 && m_waiting && !finished(m_writable)) {
    complete(m_writable);
  }
}

std::ptrdiff_t OutputQueue::writeSome(std::string_view text) {
  for (;;) {
    ssize_t written = m_mode == Mode::Socket ? ::send(m_own.get(), text.data(), text.size(),
                                                      MSG_DONTWAIT | MSG_NOSIGNAL)
                                             : ::write(m_own.get(), text.data(), text.size());
    if (written >= 0) {
      return written;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    stopQueueing();
    return -1;
  }
}

bool OutputQueue::append(std::string_view text) {
  if (text.size() > m_capacity - waitingBytes()) {
    return false;
  }
  if (m_buffer == nullptr) {
    m_buffer = std::make_unique_for_overwrite<char[]>(m_capacity);
  }
  if (text.size() > m_capacity - m_tail) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_head, waitingBytes());
    m_tail -= m_head;
    m_head = 0;
  }
  std::memcpy(m_buffer.get() + m_tail, text.data(), text.size());
  m_tail += text.size();
  return true;
}

void OutputQueue::appendNoticeIfRoom() {
  if (m_dropped != 0 && append(m_notice(m_dropped))) {
    m_dropped = 0;
    m_exitNotice.clear();
  }
}

void OutputQueue::flushOnceWritable() {
  std::lock_guard lock(m_mutex);
  m_waiting = false;
  flush();
}

void OutputQueue::flush() {
  Change change(*this);
  while (!m_gone) {
    if (waitingBytes() == 0) {
      appendNoticeIfRoom();
      if (waitingBytes() == 0) {
        // The console keeps up again: a stall holds the queue's memory only while it lasts.
        m_buffer.reset();
        break;
      }
    }
    std::ptrdiff_t taken = writeSome(std::string_view(m_buffer.get() + m_head, waitingBytes()));
    if (taken <= 0) {
      break;
    }
    m_head += static_cast<std::size_t>(taken);
    if (m_head == m_tail) {
      m_head = 0;
      m_tail = 0;
    }
    // The console reads again: the count of what it missed goes in as soon as there is room.
    appendNoticeIfRoom();
  }
  waitUntilWritable();
}

void OutputQueue::waitUntilWritable() {
  if (m_gone || m_waiting || (waitingBytes() == 0 && !(m_shared && m_registered))) {
    return;
  }
  if (!m_registered) {
    try {
      // Watched from here on: the kernel reports the readiness of this moment, so room that
      // came after the last write is not missed.
      getGlobalDispatcher().registerSocket(m_own.get(), this);
      m_registered = true;
      getGlobalDispatcher().watchSocket(m_own.get());
    } catch (const OSError&) {
      // A console the loop cannot watch is written as before, waiting for it.
      writeAll(m_console, std::string_view(m_buffer.get() + m_head, waitingBytes()));
      m_head = 0;
      m_tail = 0;
      m_mode = Mode::Blocking;
      return;
    }
  }
  m_writable = newFuture<void>("OutputQueue.waitUntilWritable");
  m_waiting = true;
  addCallback(m_writable, [self = std::weak_ptr<OutputQueue*>(m_self)] {
    if (auto queue = self.lock()) {
      (*queue)->flushOnceWritable();
    }
  });
}

void OutputQueue::stopQueueing() {
  m_gone = true;
  m_buffer.reset();
  m_head = 0;
  m_tail = 0;
  m_dropped = 0;
  m_exitNotice.clear();
}

}  // namespace dorvale
