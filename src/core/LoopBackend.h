#pragma once

// What the loop asks of the kernel, whichever way it asks: the io_uring ring (core/ring/) or
// epoll (core/epoll/). The loop (Dispatcher) keeps the queues, the timers and the
// registrations and runs the turn; a backend waits for the kernel, hands each event to the
// registration it belongs to, makes the sockets' transports and performs the file calls of
// answers. Which one a loop gets is decided once, in createLoopBackend, and nothing above a
// backend asks which one it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/OwnedFd.h"

namespace dorvale {

class Dispatcher;
class FileFetch;
class FileWait;
class FileReadAndClose;
class SocketTransport;
class TransportOwner;
class TransportSlot;

// Which registration an event or an operation belongs to: a descriptor and the generation of
// its registration in the loop, so that nothing of a closed socket reaches the next socket
// that gets the same number.
struct SocketTarget {
  int fd = -1;
  std::uint32_t generation = 0;
};

// What a registered socket is told when the kernel reports it ready: the epoll event bits
// (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLERR, EPOLLHUP). It may only complete Futures.
class ReadinessHandler {
 public:
  virtual void onReady(std::uint32_t events) = 0;

 protected:
  ~ReadinessHandler() = default;
};

class LoopBackend {
 public:
  virtual ~LoopBackend() = default;
  LoopBackend(const LoopBackend&) = delete;
  LoopBackend& operator=(const LoopBackend&) = delete;

  // Hands out at most one event, asking the kernel for a batch only when none is left from the
  // last one, waiting up to `waitMilliseconds` (-1: no limit); it tells the loop when a batch
  // starts and when its last event is out (Dispatcher::startBatch, endBatch). Whether it
  // handed out anything. Raises OSError.
  virtual bool deliverOne(int waitMilliseconds) = 0;

  // Has the kernel report the readiness of a registered socket, from now until it is forgotten,
  // each change once (Dispatcher::watchSocket). Raises OSError.
  virtual void watch(SocketTarget target) = 0;

  // The loop has forgotten `fd` (`watched`: it was watched), which the caller closes now:
  // whatever the kernel still does for it ends first. Never fails.
  virtual void forgetSocket(int fd, bool watched) noexcept = 0;

  // The same, and closes it: `underWay` are the numbers that the backend gave the operations
  // still under way on it, which end first. Never fails.
  virtual void closeSocket(OwnedFd fd, bool watched,
                           std::span<const std::uint32_t> underWay) noexcept = 0;

  // Whether file calls are under way, which a turn must wait for, and how many descriptors
  // they hold or will.
  virtual bool fileCallsUnderWay() const = 0;
  virtual std::size_t fileDescriptorsHeld() const = 0;

  // Makes the transport of a socket in `slot` and registers the socket with the loop
  // (OSError).
  virtual SocketTransport& makeTransport(TransportSlot& slot, OwnedFd&& fd,
                                         TransportOwner& owner) = 0;

  // openat(2) for reading of `path` relative to `directory` (FileOps.h): the descriptor or the
  // negated errno now, or nothing when `waiter` hears of it later (FileWait::finish). `path`
  // and `directory` must stay until then.
  virtual std::optional<int> openFile(int directory, const char* path, FileWait& waiter) = 0;

  // FileFetch's file work (FileOps.h): whether it is done now; otherwise `fetch` hears of it
  // later (FileWait::finish). What it names must stay until then.
  virtual bool fetchFile(FileFetch& fetch) = 0;

  // read(2) of at most `into.size()` bytes of `file`, which stays open: the result now, or
  // nothing when `waiter` hears of it later. `file` and `into` must stay until then.
  virtual std::optional<int> readFile(int file, std::span<char> into, FileWait& waiter) = 0;

  // read(2) of at most `into.size()` bytes of `file`, then its close: the result now, or
  // nothing when `waiter` hears of it later. `into` must stay until then.
  virtual std::optional<int> readAndClose(OwnedFd file, std::span<char> into,
                                          FileReadAndClose& waiter) = 0;

 protected:
  LoopBackend() = default;
};

// The backend of a new loop `loop`: the ring where the build allows it (DORVALE_LOOP) and the
// kernel sets one up, epoll otherwise.
std::unique_ptr<LoopBackend> createLoopBackend(Dispatcher& loop);

}  // namespace dorvale
