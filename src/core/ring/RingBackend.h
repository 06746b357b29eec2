#pragma once

// The loop's backend on the io_uring ring: every socket operation and the file calls that
// need the disk are operations of the ring, queued by the turns and submitted with the next
// wait, which also reaps their completions. A turn hands one completion to whoever it
// belongs to: a socket's transport (RingTransport), which named its registration, or a file
// call's waiter. A socket's readiness, where a transport wants it, is a multishot poll. The
// kernel's refusals of submissions are handled here and in RingTransport, never above.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/LoopBackend.h"
#include "core/ring/Ring.h"

namespace dorvale {

class RingBackend final : public LoopBackend {
 public:
  // A backend for `loop`, or nothing when the kernel sets up no ring (Ring::tryCreate).
  static std::unique_ptr<RingBackend> tryCreate(Dispatcher& loop);
  RingBackend(Dispatcher& loop, std::unique_ptr<Ring> ring);

  Ring& ring() { return *m_ring; }
  Dispatcher& loop() { return m_loop; }

  // The completions of the operations of registration `target` go to `handler` until the
  // socket is forgotten.
  void listen(SocketTarget target, CompletionHandler* handler);

  bool deliverOne(int waitMilliseconds) override;
  void watch(SocketTarget target) override;
  void forgetSocket(int fd, bool watched) noexcept override;
  void closeSocket(OwnedFd fd, bool watched,
                   std::span<const std::uint32_t> underWay) noexcept override;
  bool fileCallsUnderWay() const override { return m_ring->fileOperationsUnderWay(); }
  // A chain's direct descriptor is no descriptor of the process's.
  std::size_t fileDescriptorsHeld() const override {
    return m_ring->fileOperationCount() - m_ring->directFileCount();
  }
  SocketTransport& makeTransport(TransportSlot& slot, OwnedFd&& fd, TransportOwner& owner) override;
  std::optional<int> openFile(int directory, const char* path, FileWait& waiter) override;
  bool fetchFile(FileFetch& fetch) override;
  std::optional<int> readFile(int file, std::span<char> into, FileWait& waiter) override;
  std::optional<int> readAndClose(OwnedFd file, std::span<char> into,
                                  FileReadAndClose& waiter) override;

 private:
  // Inline in deliverOne, its one caller: a call of its own per completion shows.
  [[gnu::always_inline]] inline void deliver(RingEvent& event);
  // The readiness of a socket without a listener, from the multishot poll that watches it.
  void deliverReadiness(const RingEvent& event);
  // Whether a file call goes to the ring rather than being made directly (RingFileOps.cpp).
  bool carriesFileCall() const;
  // FileFetch's work as the ring's chain, after the status of the path (RingFileOps.cpp).
  bool chainFetch(FileFetch& fetch);

  Dispatcher& m_loop;
  std::unique_ptr<Ring> m_ring;
  // Indexed by descriptor; set while the registration `generation` names is live, so that a
  // completion finds its socket with one look.
  struct Listener {
    CompletionHandler* handler = nullptr;
    std::uint32_t generation = 0;
  };
  std::vector<Listener> m_listeners;
};

}  // namespace dorvale
