#pragma once

// The io_uring ring of one loop, and nothing else: the only file pair that includes liburing.
// Operations are queued here and reach the kernel with the next wait, so one io_uring_enter
// serves every operation that the turns since the last one have queued. Each socket operation
// names the socket registration it belongs to (descriptor and generation); the loop hands its
// completion to that registration only if it still exists, so a completion of a closed socket
// never reaches the next socket that gets the same number; nor is an operation of a closed
// socket ever submitted again on that number. A file operation names its waiter instead,
// which waits until it completes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/LoopBackend.h"
#include "core/OwnedFd.h"
#include "core/SocketTransport.h"

struct io_uring_sqe;

namespace dorvale {

enum class RingOp : std::uint8_t {
  RingAccept,
  RingReceive,
  RingSend,
  RingPoll,
  RingFileOpen,
  RingFileRead,
  RingFileReadOn,  // a read that leaves its file open
  RingFileClose,
  RingFileChain,  // a part of FileFetch's chain: the open or the read
  RingHousekeeping
};

// One completion, as the loop hands it on.
struct RingEvent {
  SocketTarget target;
  RingOp op = RingOp::RingHousekeeping;
  int result = 0;     // bytes, a new descriptor, poll bits, or a negated errno code
  bool more = false;  // a multishot operation goes on after this completion
  // The received bytes of a RingReceive; valid until the next call of `next`.
  std::string_view received;
  // The bytes a RingSend was given, for the sender to take back (it may send the rest of them);
  // what it leaves the ring keeps for a later send with the next call of `next`.
  std::string* payload = nullptr;
  // Who hears of a file operation, which belongs to no socket registration.
  FileWait* waiter = nullptr;
};

// What a socket whose operations go to the ring is told when one completes
// (RingBackend::listen). It may only complete Futures or queue continuations, and may move the
// event's payload out.
class CompletionHandler {
 public:
  virtual void onComplete(RingEvent& event) = 0;

 protected:
  ~CompletionHandler() = default;
};

class Ring {
 public:
  // The largest fill of a receive: the transports' receive buffer, on either loop.
  static constexpr std::size_t receiveSize = ReceiveBuffer::size;
  // The buffers provided for receives: receiveBuffersAtStart, and as many again whenever a
  // receive finds none, up to receiveBufferCount (a power of two: io_uring_register_buf_ring(3));
  // past that, a receive that finds none takes memory of its own. A socket keeps the one its
  // bytes are in until it has read them.
  static constexpr unsigned receiveBuffersAtStart = 256;
  static constexpr unsigned receiveBufferCount = 2048;

  // A ring, or nothing when the kernel refuses one (too old a kernel for provided buffer
  // rings and multishot accept, io_uring disabled by sysctl, a seccomp filter).
  static std::unique_ptr<Ring> tryCreate();
  // Made by tryCreate alone: State is defined in Ring.cpp, so nobody else can make one.
  struct State;
  explicit Ring(std::unique_ptr<State> state);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Each of a socket's operations returns its number, by which `cancelAndClose` finds it while
  // it is under way; the file operations return none, since nothing cancels them. One that
  // finds the submission queue full while the kernel takes no entries (it refuses submissions
  // until completions are reaped) raises OSError and leaves nothing behind.

  // Accepts a connection on a listening socket (Multishot: connections, until it fails or is
  // cancelled, each as soon as it comes, however many); each one a completion with the new
  // non-blocking, close-on-exec descriptor.
  enum class Shots : std::uint8_t { OneShot, Multishot };
  std::uint32_t accept(SocketTarget target, Shots shots);

  // One receive of at most `receiveSize` bytes into a buffer of the ring's own, taken only
  // when the bytes arrive: a connection that waits holds no memory for it.
  std::uint32_t receive(SocketTarget target);

  // One send of `data` from `offset`, with MSG_NOSIGNAL and, when asked, MSG_MORE. The ring
  // owns the text until the completion gives it back in `payload`.
  enum class More : std::uint8_t { No, Yes };
  std::uint32_t send(SocketTarget target, std::string data, std::size_t offset, More more);

  // Readiness of a socket: `events` as for poll(2). Multishot reports every change until
  // cancelled; OneShot the first.
  std::uint32_t poll(SocketTarget target, std::uint32_t events, Shots shots);

  // File operations, for a task that waits on them (FileOps.h); `waiter` hears of the
  // outcome. They reach the kernel with the next wait, beside everything else queued.

  // Whether a file operation may start now: at most maxFileOperations opens are under way or
  // files not closed yet, so that a burst of requests on many connections holds that many
  // descriptors at most, not one per connection (a linked close runs only with a later wait).
  // FileOps makes its calls directly when not.
  static constexpr std::size_t maxFileOperations = 64;
  bool canStartFileOperation() const { return m_fileOperations < maxFileOperations; }
  bool fileOperationsUnderWay() const { return m_fileOperations > 0; }
  // Each holds a descriptor, or will.
  std::size_t fileOperationCount() const { return m_fileOperations; }

  // openat(2) of `path` relative to `directory` with `flags`; the result is the new
  // descriptor. `path` and `directory` must stay until the outcome.
  void openFile(int directory, const char* path, int flags, FileWait* waiter);

  // read(2) of at most `into.size()` bytes of `file` into `into`, then close(2) of `file`,
  // linked so that the close comes when the read has ended, whatever it gave; the result is
  // the read's. `into` must stay until the outcome.
  void readAndClose(OwnedFd file, std::span<char> into, FileWait* waiter);
  // read(2) of at most `into.size()` bytes of `file` from its position, which stays open (its
  // owner's until the waiter hears of the read).
  void readFile(int file, std::span<char> into, FileWait* waiter);

  // The open and the read of a small regular file for FileFetch as one chain, which reaches
  // the kernel with the next wait: the open of the fetch's path into a direct descriptor (a
  // slot of the ring's own table, none of the process's), a read of `into` from the start and
  // the slot's close, each waiting for the one before it. An open that fails cancels the
  // rest; the close follows the read whatever it gave. The fetch hears of the chain once its
  // open and read have both completed; the slot is free again with the close's completion.
  // Only while canChainFile.
  bool canChainFile() const { return !m_freeDirectSlots.empty() && canStartFileOperation(); }
  void fetchFile(FileFetch& fetch, std::span<char> into);
  // File operations of chains under way, which hold no descriptor of the process's.
  std::size_t directFileCount() const { return m_directFiles; }

  // Cancels the operations `underWay` (numbers this ring returned, whose last completion has
  // not been taken) and then closes `fd`, in that order, at once (one system call, which also
  // submits whatever else is queued); with none under way, close(2). None of them is
  // submitted again, whatever their completions say. Never fails: when the queue has no room
  // and the kernel takes none, the cancellation is made without an entry and the descriptor
  // closed directly.
  void cancelAndClose(OwnedFd fd, std::span<const std::uint32_t> underWay) noexcept;

  // Cancels every operation on `fd` at once (one system call), so that the caller may close
  // it; none of them is submitted again. Never fails, as cancelAndClose; one that had not
  // reached the kernel yet ends as cancelled too (ECANCELED).
  void cancelNow(int fd) noexcept;

  // Keeps the provided buffer that the last event's `received` bytes are in, which would
  // otherwise go back to the kernel with the next call of `next`; its number, for
  // `giveBackBuffer`. The bytes stay where they are, so a receive costs no copy.
  int keepBuffer();
  void giveBackBuffer(int id);

  // A text with room for a send, from the ring's spares: no allocation in steady state.
  std::string spareText();
  void giveBackText(std::string text);

  // How many buffers are provided for receives now (receiveBuffersAtStart and more).
  unsigned receiveBuffers() const { return m_receiveBuffers; }

  // Whether a completion waits in the ring, to be taken without a system call.
  bool hasCompletion() const;

  // The next completion. One already in the ring is taken without a system call; otherwise
  // what is queued is submitted and the ring waits up to `waitMilliseconds` (-1: no limit).
  // Null when the wait expired; the event is the ring's, valid until the next call. Raises
  // OSError.
  RingEvent* next(int waitMilliseconds);

 private:
  // Whether an operation's number is taken, and what became of it besides its completions.
  enum class Fate : std::uint8_t {
    Free,
    Live,
    Cancelled,  // its socket's operations are cancelled: the number may be another's soon
    Dropped,    // cancelled, and taken out of the submission queue before the kernel saw it
  };
  struct Operation {
    SocketTarget target;  // of a direct close: the slot in `fd`
    RingOp op = RingOp::RingHousekeeping;
    std::uint8_t chainPart = 0;  // of a RingFileChain: which of its parts
    std::string payload;         // a send's bytes, or a fallback receive's memory
    FileWait* waiter = nullptr;  // a file operation's
    Fate fate = Fate::Free;
    std::uint32_t nextFree = noSlot;  // of a free one: the free one below it
  };
  static constexpr std::uint32_t noSlot = ~std::uint32_t{0};

  // Whether the completion of operation `slot` is the ring's own business: a linked close, or
  // a receive that found no provided buffer and goes on in memory of its own.
  bool completesWithin(std::uint32_t slot, int result);
  std::uint32_t takeSlot(SocketTarget target, RingOp op);
  // A slot more, when none is free.
  [[gnu::noinline]] std::uint32_t addSlot();
  void releaseSlot(std::uint32_t slot);
  [[gnu::cold]] static void dropPayload(Operation& operation);
  // A free submission entry for the operation `slot`; when none can be had, the slot goes back
  // and the OSError of the kernel's refusal is raised.
  io_uring_sqe* entryFor(std::uint32_t slot);
  [[gnu::cold]] io_uring_sqe* entryAfterRoom(std::uint32_t slot);
  // A receive that found every buffer taken: again with more buffers, or in memory of its own.
  bool receiveAgain(std::uint32_t slot);
  bool receiveIntoOwnMemory(std::uint32_t slot);
  void prepareReceive(io_uring_sqe* sqe, int fd, std::uint32_t slot);
  void cancelWithoutEntry(int fd) noexcept;
  // What the last event lent: its provided buffer back to the kernel, its payload to the spares.
  void recycleLastEvent();
  void enter(int waitMilliseconds);

  // The operations, in blocks of 256 (16 KiB): addresses stay put while the kernel uses them, and
  // the operations of a burst lie together in a few blocks. In small pieces (a deque's 512
  // bytes) among the memory of the burst's connections, each piece would keep its page of the
  // heap from going back once the burst is over.
  class OperationSlots {
   public:
    Operation& operator[](std::size_t slot) { return m_blocks[slot / blockSize][slot % blockSize]; }
    std::size_t size() const { return m_size; }
    void emplace_back() {
      if (m_size % blockSize == 0) {
        m_blocks.push_back(std::make_unique<Operation[]>(blockSize));
      }
      ++m_size;
    }

   private:
    static constexpr std::size_t blockSize = 256;
    std::vector<std::unique_ptr<Operation[]>> m_blocks;
    std::size_t m_size = 0;
  };

  std::unique_ptr<State> m_state;
  OperationSlots m_operations;
  std::uint32_t m_freeSlot = noSlot;  // the last freed; the free ones chain through nextFree
  std::vector<std::string> m_spareTexts;
  RingEvent m_event;      // the last that `next` handed out
  int m_heldBuffer = -1;  // the provided buffer the last event's bytes are in
  unsigned m_receiveBuffers = 0;
  unsigned m_buffersUnclaimed = 0;   // added since the last wait, for receives that found none
  std::string m_handedPayload;       // the last event's payload
  std::size_t m_fileOperations = 0;  // under way
  std::vector<unsigned> m_freeDirectSlots;  // of the table of direct descriptors
  std::size_t m_directFiles = 0;            // slots taken
};

}  // namespace dorvale
