/*
 * Runs the loop on epoll: events are fetched in batches and handed out one per call, each to the
 * handler registered for its socket. Every event carries the descriptor together with its
 * generation, and is dropped when the loop no longer knows that pair as live. File operations are
 * carried out within the call, so their waiters go unused.
 */
#include "core/epoll/EpollBackend.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/Dispatcher.h"
#include "core/Errors.h"
#include "core/FileOps.h"
#include "core/epoll/ReadinessTransport.h"

namespace dorvale {
namespace {

// Edge-triggered: the kernel reports a socket once per change, and every operation is tried at
// once before it waits, so no epoll_ctl is needed per operation.
constexpr std::uint32_t watchedEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// Generation in the high half, descriptor in the low: generation 3 and descriptor 7 give
// 0x0000000300000007. The cast to 32 bits keeps a sign extension out of the generation; deliver
// takes the key apart again.
std::uint64_t eventKey(SocketTarget target) {
  return (std::uint64_t{target.generation} << 32) | static_cast<std::uint32_t>(target.fd);
}

OwnedFd epollCreate() {
  OwnedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    raise(newOSError(errno));
  }
  return epoll;
}

}  // namespace

EpollBackend::EpollBackend(Dispatcher& loop) : m_loop(loop), m_epoll(epollCreate()) {}

SocketTransport& EpollBackend::makeTransport(TransportSlot& slot, OwnedFd&& fd,
                                             TransportOwner& owner) {
  return slot.emplace<ReadinessTransport>(std::move(fd), owner, m_loop);
}

// Waits only when the last batch is used up. With three events fetched, the first call starts the
// batch and the third ends it; a wait that times out starts and ends an empty one. False means
// that nothing was delivered: no event, or one for a closed socket.
bool EpollBackend::deliverOne(int waitMilliseconds) {
  if (m_readyHead == m_readyCount) {
    fetch(waitMilliseconds);
    m_loop.startBatch();
  }
  bool delivered = m_readyHead < m_readyCount && deliver(m_ready[m_readyHead++]);
  if (m_readyHead == m_readyCount) {
    m_loop.endBatch();
  }
  return delivered;
}

void EpollBackend::fetch(int waitMilliseconds) {
  // Cleared before the wait, so that a failure raised below leaves an empty batch rather than old
  // events to deliver twice.
  m_readyHead = 0;
  m_readyCount = 0;
  int count;
  do {
    count = ::epoll_wait(m_epoll.get(), m_ready.data(), static_cast<int>(m_ready.size()),
                         waitMilliseconds);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    raise(newOSError(errno));
  }
  m_readyCount = static_cast<std::size_t>(count);
}

bool EpollBackend::deliver(const epoll_event& event) {
  SocketTarget target{static_cast<int>(event.data.u64 & 0xFFFFFFFFu),
                      static_cast<std::uint32_t>(event.data.u64 >> 32)};
  // An earlier event of the same batch may have closed this socket, and its number may already
  // belong to a new one; the generation tells them apart.
  if (!m_loop.isLive(target)) {
    return false;  // the socket it was meant for is closed
  }
  if (ReadinessHandler* handler = m_loop.readinessHandler(target.fd)) {
    handler->onReady(event.events);
  }
  return true;
}

void EpollBackend::watch(SocketTarget target) {
  epoll_event event = {};
  event.events = watchedEvents;
  event.data.u64 = eventKey(target);
  // Adding a socket that is ready already reports it at once, so readiness that came just before
  // this call is not lost. A second add of the same descriptor fails with EEXIST, which raises.
  if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, target.fd, &event) < 0) {
    raise(newOSError(errno));
  }
}

void EpollBackend::forgetSocket(int /*fd*/, bool /*watched*/) noexcept {
  // The close that follows takes the socket out of the epoll set.
}

void EpollBackend::closeSocket(OwnedFd fd, bool /*watched*/,
                               std::span<const std::uint32_t> /*underWay*/) noexcept {
  fd.reset();
}

std::optional<int> EpollBackend::openFile(int directory, const char* path, FileWait& /*waiter*/) {
  return openForReading(directory, path);
}

bool EpollBackend::fetchFile(FileFetch& fetch) {
  fetchNow(fetch);
  // True at once: the fetch is over when this returns.
  return true;
}

std::optional<int> EpollBackend::readFile(int file, std::span<char> into, FileWait& /*waiter*/) {
  return readNow(file, into);
}

std::optional<int> EpollBackend::readAndClose(OwnedFd file, std::span<char> into,
                                              FileReadAndClose& /*waiter*/) {
  return readAndCloseNow(std::move(file), into);
}

}  // namespace dorvale
