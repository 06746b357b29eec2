#pragma once

// The loop's backend where the kernel sets up no ring, or the build wants none: epoll,
// edge-triggered. A socket's operations are calls tried at once on the non-blocking socket
// (ReadinessTransport), which wait for readiness only on EAGAIN; a turn hands one readiness
// event of the last epoll_wait(2) to the socket it belongs to. File calls are made directly.

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/LoopBackend.h"
#include "core/OwnedFd.h"

namespace dorvale {

class EpollBackend final : public LoopBackend {
 public:
  // Raises OSError when the kernel gives no epoll instance.
  explicit EpollBackend(Dispatcher& loop);

  bool deliverOne(int waitMilliseconds) override;
  void watch(SocketTarget target) override;
  void forgetSocket(int fd, bool watched) noexcept override;
  void closeSocket(OwnedFd fd, bool watched,
                   std::span<const std::uint32_t> underWay) noexcept override;
  bool fileCallsUnderWay() const override { return false; }
  std::size_t fileDescriptorsHeld() const override { return 0; }
  SocketTransport& makeTransport(TransportSlot& slot, OwnedFd&& fd, TransportOwner& owner) override;
  std::optional<int> openFile(int directory, const char* path, FileWait& waiter) override;
  bool fetchFile(FileFetch& fetch) override;
  std::optional<int> readFile(int file, std::span<char> into, FileWait& waiter) override;
  std::optional<int> readAndClose(OwnedFd file, std::span<char> into,
                                  FileReadAndClose& waiter) override;

 private:
  void fetch(int waitMilliseconds);
  bool deliver(const epoll_event& event);

  Dispatcher& m_loop;
  OwnedFd m_epoll;
  std::array<epoll_event, 256> m_ready = {};  // the batch the last wait brought
  std::size_t m_readyHead = 0;
  std::size_t m_readyCount = 0;
};

}  // namespace dorvale
