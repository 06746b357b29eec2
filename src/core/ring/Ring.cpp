#include "core/ring/Ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/Errors.h"
#include "core/FileOps.h"

namespace dorvale {
namespace {

// Submission entries for one enter, and room for the completions of many of them: a full
// completion queue makes the kernel hold completions back, which costs it a list.
constexpr unsigned submissionEntries = 4096;
constexpr unsigned completionEntries = 16384;

// The provided buffers. The kernel takes one for every receive that finds bytes, so in a
// crowd, where every connection's request waits at once, a turn takes one for each of them,
// and each stays taken until its connection has answered. A receive that finds none fails
// (ENOBUFS) and goes again, which costs the kernel a second receive and the loop a round: with
// a fixed 512, a thousand busy connections had four receives in ten fail so. The buffers
// therefore grow, a block at a time, whenever a receive finds none, up to bufferCount
// (the ring's entries, a power of two: io_uring_register_buf_ring(3)); past that a receive
// takes memory of its own. Memory follows the most receives ever under way at once, not the
// connections. The kernel takes them in turn, so all of those become resident soon: they are
// zeroed (made resident) when added, which also lets memcheck, blind to the kernel's writes
// through the ring, see received bytes as defined.
constexpr unsigned bufferCount = Ring::receiveBufferCount;
constexpr unsigned buffersPerBlock = Ring::receiveBuffersAtStart;
constexpr std::size_t bufferStride = 4096;
constexpr int bufferGroup = 0;
static_assert(bufferCount % buffersPerBlock == 0);

// The user data of cancellations and closes, whose completions nobody waits for.
constexpr std::uint64_t housekeeping = ~std::uint64_t{0};

// Spare send texts are kept up to this size and count (4 MiB at most), so that a burst of
// large answers leaves nothing big behind.
constexpr std::size_t largestSpareText = 16 * 1024;
constexpr std::size_t spareTextCount = 256;

// A send's length is 32 bits in the submission entry; a larger text goes in parts.
constexpr std::size_t largestSend = std::size_t{1} << 30;

// The newest setup flags first: one issuer that reaps on its own enters (6.1), else
// completion work that waits for the next transition to the kernel (5.19), else none.
constexpr unsigned setupFlagSets[] = {
    IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
    IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN,
    0,
};

// Whether a completion may be the ring's own business (completesWithin): never a send's, nor a
// receive's that found a buffer, which are most of them.
bool mayCompleteWithin(RingOp op, int result) {
  return op == RingOp::RingFileClose || op == RingOp::RingFileChain ||
         (op == RingOp::RingReceive && result == -ENOBUFS);
}

}  // namespace

struct Ring::State {
  io_uring ring = {};
  bool initialised = false;
  io_uring_buf_ring* buffers = nullptr;
  std::size_t buffersLength = 0;
  std::vector<std::unique_ptr<char[]>> memory;  // blocks of buffersPerBlock buffers
  unsigned bufferTotal = 0;                     // provided so far
  // The limit of the last timed wait, as the kernel reads it: most waits have the same one.
  int waitMilliseconds = 0;
  __kernel_timespec waitLimit = {};
  io_uring_getevents_arg waitArgument = {};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (initialised) {
      io_uring_queue_exit(&ring);
    }
    if (buffers != nullptr) {
      ::munmap(buffers, buffersLength);
    }
  }

  char* buffer(unsigned id) const {
    return memory[id / buffersPerBlock].get() + std::size_t{id % buffersPerBlock} * bufferStride;
  }

  void provide(unsigned id, int offset) {
    io_uring_buf_ring_add(buffers, buffer(id), bufferStride, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(bufferCount), offset);
  }

  bool setUpBuffers() {
    buffersLength = bufferCount * sizeof(io_uring_buf);
    void* mapped =
        ::mmap(nullptr, buffersLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      return false;
    }
    buffers = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_ring_init(buffers);
    io_uring_buf_reg registration = {};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(buffers);
    registration.ring_entries = bufferCount;
    registration.bgid = bufferGroup;
    if (io_uring_register_buf_ring(&ring, &registration, 0) != 0) {
      return false;
    }
    memory.reserve(bufferCount / buffersPerBlock);
    addBuffers();
    return true;
  }

  // Another block of buffers for the kernel, unless there are bufferCount already: whether
  // there are more now.
  bool addBuffers() {
    if (bufferTotal == bufferCount) {
      return false;
    }
    memory.push_back(std::make_unique<char[]>(buffersPerBlock * bufferStride));
    for (unsigned offset = 0; offset < buffersPerBlock; ++offset) {
      provide(bufferTotal + offset, static_cast<int>(offset));
    }
    io_uring_buf_ring_advance(buffers, buffersPerBlock);
    bufferTotal += buffersPerBlock;
    return true;
  }

  // Room for `count` entries, handing the queue to the kernel first when it lacks it: 0, or
  // the errno code of the kernel's refusal (EBUSY, EAGAIN: completions must be reaped first,
  // and entries queued before stay queued for the next wait).
  int makeRoom(unsigned count) noexcept {
    if (io_uring_sq_space_left(&ring) >= count) {
      return 0;
    }
    int submitted = submit();
    if (submitted < 0) {
      return -submitted;
    }
    return io_uring_sq_space_left(&ring) >= count ? 0 : EBUSY;
  }

  // Makes the entries queued since the last submission visible to the kernel: how many wait
  // for it to take them. Only this thread submits, and without SQPOLL the kernel reads the
  // queue only inside this thread's calls.
  unsigned flushQueue() noexcept {
    io_uring_sq& queue = ring.sq;
    if (queue.sqe_head != queue.sqe_tail) {
      queue.sqe_head = queue.sqe_tail;
      __atomic_store_n(queue.ktail, queue.sqe_tail, __ATOMIC_RELEASE);
    }
    return queue.sqe_tail - *queue.khead;
  }

  // The oldest completion the kernel has posted and the loop not taken, or null: two loads of
  // the shared ring. The ring's entries are of 16 bytes (no IORING_SETUP_CQE32), and the
  // library posts no timeouts of its own (the waits carry theirs), so each one is the kernel's.
  io_uring_cqe* oldestCompletion() const noexcept {
    const io_uring_cq& queue = ring.cq;
    unsigned head = *queue.khead;
    if (head == __atomic_load_n(queue.ktail, __ATOMIC_ACQUIRE)) {
      return nullptr;
    }
    return &queue.cqes[head & queue.ring_mask];
  }

  io_uring_getevents_arg& waitArgumentFor(int milliseconds) noexcept {
    if (milliseconds != waitMilliseconds || waitArgument.ts == 0) {
      waitMilliseconds = milliseconds;
      waitLimit = {milliseconds / 1000, static_cast<long long>(milliseconds % 1000) * 1'000'000};
      waitArgument = {};
      waitArgument.sigmask_sz = _NSIG / 8;
      waitArgument.ts = reinterpret_cast<std::uintptr_t>(&waitLimit);
    }
    return waitArgument;
  }

  // Hands the queue to the kernel: how many entries it took, or the negated errno code of its
  // refusal, which leaves them queued.
  int submit() noexcept {
    for (;;) {
      int result = io_uring_submit(&ring);
      if (result != -EINTR) {
        return result;
      }
    }
  }
};

std::unique_ptr<Ring> Ring::tryCreate() {
  auto state = std::make_unique<State>();
  for (unsigned flags : setupFlagSets) {
    io_uring_params params = {};
    params.flags = flags | IORING_SETUP_CQSIZE;
    params.cq_entries = completionEntries;
    if (io_uring_queue_init_params(submissionEntries, &state->ring, &params) == 0) {
      state->initialised = true;
      break;
    }
  }
  // A ring without provided buffers (before 5.19) lacks multishot accept and descriptor
  // cancellation too: the readiness loop serves better there.
  // Nor does it wait with a time limit in the call itself (IORING_FEAT_EXT_ARG, 5.11).
  if (!state->initialised || (state->ring.features & IORING_FEAT_EXT_ARG) == 0 ||
      !state->setUpBuffers()) {
    return nullptr;
  }
  return std::make_unique<Ring>(std::move(state));
}

Ring::Ring(std::unique_ptr<State> state)
    : m_state(std::move(state)), m_receiveBuffers(m_state->bufferTotal) {
  // A slot for every file operation the ring takes at once: a chain never waits for one. A
  // kernel without sparse tables (before 5.19) leaves the list empty, and FileFetch is made
  // as before.
  if (io_uring_register_files_sparse(&m_state->ring, maxFileOperations) == 0) {
    for (unsigned slot = maxFileOperations; slot-- > 0;) {
      m_freeDirectSlots.push_back(slot);
    }
  }
}

Ring::~Ring() {
  // Closes queued by the last turns still reach the kernel; the ring's exit cancels the rest,
  // and only then may the texts of sends still under way go.
  io_uring_submit(&m_state->ring);
  m_state.reset();
}

std::uint32_t Ring::accept(SocketTarget target, Shots shots) {
  std::uint32_t slot = takeSlot(target, RingOp::RingAccept);
  io_uring_sqe* sqe = entryFor(slot);
  // No address buffer: a multishot accept would write every peer's into the same one.
  if (shots == Shots::Multishot) {
    io_uring_prep_multishot_accept(sqe, target.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } else {
    io_uring_prep_accept(sqe, target.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  io_uring_sqe_set_data64(sqe, slot);
  return slot;
}

std::uint32_t Ring::receive(SocketTarget target) {
  std::uint32_t slot = takeSlot(target, RingOp::RingReceive);
  prepareReceive(entryFor(slot), target.fd, slot);
  return slot;
}

void Ring::prepareReceive(io_uring_sqe* sqe, int fd, std::uint32_t slot) {
  io_uring_prep_recv(sqe, fd, nullptr, receiveSize, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = bufferGroup;
  io_uring_sqe_set_data64(sqe, slot);
}

std::uint32_t Ring::send(SocketTarget target, std::string data, std::size_t offset, More more) {
  std::uint32_t slot = takeSlot(target, RingOp::RingSend);
  io_uring_sqe* sqe = entryFor(slot);
  Operation& operation = m_operations[slot];
  operation.payload = std::move(data);
  int flags = MSG_NOSIGNAL | (more == More::Yes ? MSG_MORE : 0);
  io_uring_prep_send(sqe, target.fd, operation.payload.data() + offset,
                     std::min(operation.payload.size() - offset, largestSend), flags);
  io_uring_sqe_set_data64(sqe, slot);
  return slot;
}

std::uint32_t Ring::poll(SocketTarget target, std::uint32_t events, Shots shots) {
  std::uint32_t slot = takeSlot(target, RingOp::RingPoll);
  io_uring_sqe* sqe = entryFor(slot);
  if (shots == Shots::Multishot) {
    io_uring_prep_poll_multishot(sqe, target.fd, events);
  } else {
    io_uring_prep_poll_add(sqe, target.fd, events);
  }
  io_uring_sqe_set_data64(sqe, slot);
  return slot;
}

void Ring::openFile(int directory, const char* path, int flags, FileWait* waiter) {
  std::uint32_t slot = takeSlot(SocketTarget{}, RingOp::RingFileOpen);
  io_uring_sqe* sqe = entryFor(slot);
  m_operations[slot].waiter = waiter;
  ++m_fileOperations;
  io_uring_prep_openat(sqe, directory, path, flags, 0);
  io_uring_sqe_set_data64(sqe, slot);
}

void Ring::readFile(int file, std::span<char> into, FileWait* waiter) {
  std::uint32_t slot = takeSlot(SocketTarget{}, RingOp::RingFileReadOn);
  io_uring_sqe* sqe = entryFor(slot);
  m_operations[slot].waiter = waiter;
  ++m_fileOperations;
  std::memset(into.data(), 0, into.size());  // for memcheck, as in readAndClose
  io_uring_prep_read(sqe, file, into.data(), static_cast<unsigned>(into.size()),
                     static_cast<std::uint64_t>(-1));
  io_uring_sqe_set_data64(sqe, slot);
}

void Ring::readAndClose(OwnedFd file, std::span<char> into, FileWait* waiter) {
  // A link reaches no further than its submission: both entries go in the same one, or
  // neither does (the file is then closed by its owner, here).
  if (io_uring_sq_space_left(&m_state->ring) < 2) {
    if (int error = m_state->makeRoom(2)) {
      raise(newOSError(error));
    }
  }
  std::uint32_t slot = takeSlot(SocketTarget{}, RingOp::RingFileRead);
  m_operations[slot].waiter = waiter;
  std::uint32_t closeSlot = takeSlot(SocketTarget{}, RingOp::RingFileClose);
  ++m_fileOperations;
  // Written before the kernel fills it: memcheck is blind to the kernel's writes through the
  // ring, and the bytes would look undefined to it where send(2) hands them on (the answer
  // that ends a connection). Reads of the ring are of small files, whose bytes this costs little.
  std::memset(into.data(), 0, into.size());
  io_uring_sqe* read = io_uring_get_sqe(&m_state->ring);
  // From the file's position, as read(2): its start, for a file just opened.
  io_uring_prep_read(read, file.get(), into.data(), static_cast<unsigned>(into.size()),
                     static_cast<std::uint64_t>(-1));
  // A hard link: the close follows a failed or short read too. The descriptor's number stays
  // taken until it has run, so no open can get it meanwhile.
  read->flags |= IOSQE_IO_HARDLINK;
  io_uring_sqe_set_data64(read, slot);
  io_uring_sqe* close = io_uring_get_sqe(&m_state->ring);
  io_uring_prep_close(close, file.release());
  io_uring_sqe_set_data64(close, closeSlot);
}

namespace {

// The parts of a chain that report to its fetch, in their order.
enum ChainPart : std::uint8_t { ChainOpen, ChainRead, chainParts };

}  // namespace

void Ring::fetchFile(FileFetch& fetch, std::span<char> into) {
  // A link reaches no further than its submission: all three entries go in the same one.
  if (io_uring_sq_space_left(&m_state->ring) < chainParts + 1) {
    if (int error = m_state->makeRoom(chainParts + 1)) {
      raise(newOSError(error));
    }
  }
  unsigned direct = m_freeDirectSlots.back();
  m_freeDirectSlots.pop_back();
  ++m_fileOperations;
  ++m_directFiles;
  fetch.startChain(chainParts);
  std::uint32_t slots[chainParts];
  for (std::uint8_t part = 0; part < chainParts; ++part) {
    slots[part] = takeSlot(SocketTarget{}, RingOp::RingFileChain);
    m_operations[slots[part]].waiter = &fetch;
    m_operations[slots[part]].chainPart = part;
  }
  std::uint32_t closeSlot =
      takeSlot(SocketTarget{static_cast<int>(direct), 0}, RingOp::RingFileClose);
  std::memset(into.data(), 0, into.size());  // for memcheck, as in readAndClose

  // A direct descriptor has no number to inherit: the kernel refuses O_CLOEXEC for one.
  io_uring_sqe* open = io_uring_get_sqe(&m_state->ring);
  io_uring_prep_openat_direct(open, fetch.directory(), fetch.path(),
                              openForReadingFlags & ~O_CLOEXEC, 0, direct);
  open->flags |= IOSQE_IO_LINK;
  io_uring_sqe_set_data64(open, slots[ChainOpen]);
  io_uring_sqe* read = io_uring_get_sqe(&m_state->ring);
  io_uring_prep_read(read, static_cast<int>(direct), into.data(),
                     static_cast<unsigned>(into.size()), 0);
  // A hard link: the slot is emptied when the read fails too.
  read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  io_uring_sqe_set_data64(read, slots[ChainRead]);
  io_uring_sqe* close = io_uring_get_sqe(&m_state->ring);
  io_uring_prep_close_direct(close, direct);
  io_uring_sqe_set_data64(close, closeSlot);
}

void Ring::cancelAndClose(OwnedFd fd, std::span<const std::uint32_t> underWay) noexcept {
  // A completion already in the queue may still ask for more (a receive that found no buffer):
  // the descriptor's number may be another socket's by then.
  for (std::uint32_t slot : underWay) {
    m_operations[slot].fate = Fate::Cancelled;
  }
  // With nothing under way the kernel holds no reference of the ring's to the socket, and
  // close(2) alone ends it: a synchronous cancellation first would be a second system call, and
  // a slow one, since it waits for the kernel's cancellation work.
  if (underWay.empty()) {
    return;  // `fd` goes with close(2), here
  }
  if (m_state->makeRoom(static_cast<unsigned>(underWay.size()) + 1) != 0) {
    cancelWithoutEntry(fd.get());
    return;  // `fd` goes with close(2), here
  }
  // The operations are cancelled by their numbers, which the kernel finds in one bucket of its
  // tables; a cancellation by descriptor walks all of them, for every close. The kernel
  // issues the entries of one submission in order, so the close comes after. Not linked: a
  // linked close would wait for completion work that runs only at the next wait, and the peer
  // would see the end of the stream only then. Submitted at once, so that the close is as
  // prompt as close(2) (one system call either way); the file itself goes when its cancelled
  // operations have finished. A refused submission leaves the entries queued, in order, for
  // the loop's next wait, and the number stays taken until the close runs.
  for (std::uint32_t slot : underWay) {
    io_uring_sqe* cancel = io_uring_get_sqe(&m_state->ring);
    io_uring_prep_cancel64(cancel, slot, 0);
    io_uring_sqe_set_data64(cancel, housekeeping);
  }
  io_uring_sqe* close = io_uring_get_sqe(&m_state->ring);
  io_uring_prep_close(close, fd.release());
  io_uring_sqe_set_data64(close, housekeeping);
  m_state->submit();
}

void Ring::cancelNow(int fd) noexcept {
  for (std::size_t slot = 0; slot < m_operations.size(); ++slot) {
    Operation& operation = m_operations[slot];
    if (operation.fate != Fate::Free && operation.target.fd == fd) {
      operation.fate = Fate::Cancelled;
    }
  }
  if (m_state->makeRoom(1) == 0) {
    io_uring_sqe* cancel = io_uring_get_sqe(&m_state->ring);
    io_uring_prep_cancel_fd(cancel, fd, IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(cancel, housekeeping);
    if (m_state->submit() >= 0 && io_uring_sq_ready(&m_state->ring) == 0) {
      return;
    }
  }
  // The caller closes the descriptor now: a cancellation still queued would find the next
  // socket that gets its number.
  cancelWithoutEntry(fd);
}

void Ring::cancelWithoutEntry(int fd) noexcept {
  // Entries queued for `fd` that the kernel has not taken yet become no-ops, whose operations
  // end as cancelled: the descriptor may be closed next, and its number be another socket's
  // before they would go. Only this thread submits, so the kernel reads the queue only within
  // this thread's calls.
  io_uring_sq& queue = m_state->ring.sq;
  for (unsigned position = *queue.khead; position != queue.sqe_tail; ++position) {
    io_uring_sqe& entry = queue.sqes[position & queue.ring_mask];
    if (entry.fd == fd && (entry.flags & IOSQE_FIXED_FILE) == 0) {
      std::uint64_t data = entry.user_data;
      io_uring_prep_nop(&entry);
      io_uring_sqe_set_data64(&entry, data);
      if (data != housekeeping) {
        m_operations[static_cast<std::uint32_t>(data)].fate = Fate::Dropped;
      }
    }
  }
  // io_uring_register_sync_cancel(3) needs no submission entry. The file goes, and the peer
  // sees the end of the stream, once the completion work of the cancellations has run: at
  // the loop's next wait at the latest. Bounded in time: a socket's operations are cancelled
  // at once, and nothing here may hold the loop. Kernels before 6.0 refuse it (EINVAL); the
  // file then goes when its operations end by themselves.
  io_uring_sync_cancel_reg cancel = {};
  cancel.fd = fd;
  cancel.flags = IORING_ASYNC_CANCEL_FD | IORING_ASYNC_CANCEL_ALL;
  cancel.timeout = {0, 100'000'000};
  io_uring_register_sync_cancel(&m_state->ring, &cancel);
}

int Ring::keepBuffer() {
  return std::exchange(m_heldBuffer, -1);
}

void Ring::giveBackBuffer(int id) {
  m_state->provide(static_cast<unsigned>(id), 0);
  io_uring_buf_ring_advance(m_state->buffers, 1);
}

std::string Ring::spareText() {
  if (m_spareTexts.empty()) {
    return {};
  }
  std::string text = std::move(m_spareTexts.back());
  m_spareTexts.pop_back();
  return text;
}

void Ring::giveBackText(std::string text) {
  // A text that holds no memory of its own (moved from, or short) is no use as a spare.
  static const std::size_t inlineCapacity = std::string().capacity();
  if (text.capacity() > inlineCapacity && text.capacity() <= largestSpareText &&
      m_spareTexts.size() < spareTextCount) {
    text.clear();
    m_spareTexts.push_back(std::move(text));
  }
}

bool Ring::hasCompletion() const {
  return m_state->oldestCompletion() != nullptr;
}

RingEvent* Ring::next(int waitMilliseconds) {
  // Only an event whose buffer its socket left, or whose text holds memory of its own, has
  // something to give back: no call for the others.
  if (m_heldBuffer >= 0 || m_handedPayload.capacity() > std::string().capacity()) {
    recycleLastEvent();
  }
  bool entered = false;
  for (;;) {
    // No call, no system call: the completion queue is shared memory.
    io_uring_cqe* cqe = m_state->oldestCompletion();
    if (cqe == nullptr) {
      if (entered) {
        return nullptr;
      }
      enter(waitMilliseconds);
      entered = true;
      continue;
    }
    std::uint64_t data = cqe->user_data;
    int result = cqe->res;
    std::uint32_t flags = cqe->flags;
    io_uring_cqe_seen(&m_state->ring, cqe);
    if (data == housekeeping) {
      continue;
    }
    auto slot = static_cast<std::uint32_t>(data);
    Operation& operation = m_operations[slot];
    if (mayCompleteWithin(operation.op, result) && completesWithin(slot, result)) {
      continue;
    }
    if (result == 0 && operation.fate == Fate::Dropped) {
      result = -ECANCELED;  // the no-op in its place gave 0; it never reached the kernel
    }
    RingEvent& event = m_event;
    event.target = operation.target;
    event.op = operation.op;
    event.result = result;
    event.more = (flags & IORING_CQE_F_MORE) != 0;
    event.received = {};
    event.payload = nullptr;
    event.waiter = operation.waiter;
    if ((flags & IORING_CQE_F_BUFFER) != 0) {
      m_heldBuffer = static_cast<int>(flags >> IORING_CQE_BUFFER_SHIFT);
      if (result > 0) {
        event.received = std::string_view(m_state->buffer(static_cast<unsigned>(m_heldBuffer)),
                                          static_cast<std::size_t>(result));
      }
    } else if (operation.op == RingOp::RingReceive && result > 0) {
      m_handedPayload = std::move(operation.payload);
      event.payload = &m_handedPayload;
      event.received = std::string_view(m_handedPayload.data(), static_cast<std::size_t>(result));
    }
    if (operation.op == RingOp::RingSend) {
      m_handedPayload = std::move(operation.payload);
      event.payload = &m_handedPayload;
    } else if (operation.op == RingOp::RingFileOpen || operation.op == RingOp::RingFileReadOn) {
      --m_fileOperations;  // the file is the waiter's now
    }
    if (!event.more) {
      releaseSlot(slot);
    }
    return &event;
  }
}

bool Ring::completesWithin(std::uint32_t slot, int result) {
  Operation& operation = m_operations[slot];
  if (operation.op == RingOp::RingFileClose) {
    if (operation.target.fd >= 0) {
      // A chain's direct slot: empty again, whether its open filled it or failed.
      m_freeDirectSlots.push_back(static_cast<unsigned>(operation.target.fd));
      --m_directFiles;
    }
    --m_fileOperations;
    releaseSlot(slot);
    return true;
  }
  if (operation.op == RingOp::RingFileChain) {
    // The fetch hears of the chain with the last of its parts to complete, in whatever order
    // the kernel posts a failed open's cancelled followers.
    auto& fetch = static_cast<FileFetch&>(*operation.waiter);
    fetch.takeChainPart(operation.chainPart, result);
    if (fetch.chainReported()) {
      return false;
    }
    releaseSlot(slot);
    return true;
  }
  return operation.op == RingOp::RingReceive && result == -ENOBUFS &&
         operation.fate == Fate::Live && receiveAgain(slot);
}

bool Ring::receiveAgain(std::uint32_t slot) {
  // The receives that failed together, in one wait, share the blocks added for them: a burst
  // adds as many buffers as it lacked, not a block for each of its receives.
  if (m_buffersUnclaimed == 0) {
    if (!m_state->addBuffers()) {
      return receiveIntoOwnMemory(slot);
    }
    m_buffersUnclaimed = buffersPerBlock;
    m_receiveBuffers = m_state->bufferTotal;
  }
  --m_buffersUnclaimed;
  // With no room in the queue it fails with ENOBUFS after all.
  if (m_state->makeRoom(1) != 0) {
    return false;
  }
  io_uring_sqe* sqe = io_uring_get_sqe(&m_state->ring);
  prepareReceive(sqe, m_operations[slot].target.fd, slot);
  return true;
}

io_uring_sqe* Ring::entryFor(std::uint32_t slot) {
  if (io_uring_sqe* entry = io_uring_get_sqe(&m_state->ring)) [[likely]] {
    return entry;
  }
  return entryAfterRoom(slot);
}

io_uring_sqe* Ring::entryAfterRoom(std::uint32_t slot) {
  if (int error = m_state->makeRoom(1)) {
    releaseSlot(slot);
    raise(newOSError(error));
  }
  return io_uring_get_sqe(&m_state->ring);
}

bool Ring::receiveIntoOwnMemory(std::uint32_t slot) {
  // Every provided buffer is taken: this one receive uses memory of its own instead, rather
  // than fail or spin. With no room in the queue it fails with ENOBUFS after all.
  if (m_state->makeRoom(1) != 0) {
    return false;
  }
  Operation& operation = m_operations[slot];
  operation.payload.resize(receiveSize);
  io_uring_sqe* sqe = io_uring_get_sqe(&m_state->ring);
  io_uring_prep_recv(sqe, operation.target.fd, operation.payload.data(), receiveSize, 0);
  io_uring_sqe_set_data64(sqe, slot);
  return true;
}

std::uint32_t Ring::takeSlot(SocketTarget target, RingOp op) {
  std::uint32_t slot = m_freeSlot;
  if (slot == noSlot) [[unlikely]] {
    slot = addSlot();
  }
  Operation& operation = m_operations[slot];
  m_freeSlot = operation.nextFree;
  operation.target = target;
  operation.op = op;
  operation.fate = Fate::Live;
  return slot;
}

std::uint32_t Ring::addSlot() {
  auto slot = static_cast<std::uint32_t>(m_operations.size());
  m_operations.emplace_back();
  return slot;
}

void Ring::releaseSlot(std::uint32_t slot) {
  Operation& operation = m_operations[slot];
  operation.fate = Fate::Free;
  operation.waiter = nullptr;
  if (operation.payload.capacity() > std::string().capacity()) [[unlikely]] {
    dropPayload(operation);
  }
  operation.nextFree = m_freeSlot;
  m_freeSlot = slot;
}

void Ring::dropPayload(Operation& operation) {
  std::string().swap(operation.payload);  // a fallback receive's memory
}

void Ring::recycleLastEvent() {
  if (m_heldBuffer >= 0) {
    giveBackBuffer(std::exchange(m_heldBuffer, -1));
  }
  // A send's text serves the next send, whether its socket took it back or is gone.
  if (m_handedPayload.capacity() > std::string().capacity()) {
    giveBackText(std::move(m_handedPayload));
  }
}

void Ring::enter(int waitMilliseconds) {
  io_uring& ring = m_state->ring;
  m_buffersUnclaimed = 0;
  for (;;) {
    // One io_uring_enter that submits and waits, made here: the library's forms look at the
    // completion queue before and after it, which the caller does anyway. Every form gathers
    // the completions the kernel has ready: a wait that expires at once may leave deferred
    // completion work undone otherwise.
    unsigned queued = m_state->flushQueue();
    int result = 0;
    if (waitMilliseconds <= 0) {
      result = io_uring_enter(static_cast<unsigned>(ring.ring_fd), queued,
                              waitMilliseconds < 0 ? 1 : 0, IORING_ENTER_GETEVENTS, nullptr);
    } else {
      result =
          io_uring_enter2(static_cast<unsigned>(ring.ring_fd), queued, 1,
                          IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                          reinterpret_cast<sigset_t*>(&m_state->waitArgumentFor(waitMilliseconds)),
                          sizeof(io_uring_getevents_arg));
    }
    // ETIME: the wait expired. EBUSY, EAGAIN: completions wait to be reaped.
    if (result >= 0 || result == -ETIME || result == -EBUSY || result == -EAGAIN) {
      return;
    }
    if (result != -EINTR) {
      raise(newOSError(-result));
    }
  }
}

}  // namespace dorvale
