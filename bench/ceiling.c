// The ceiling: the least a single-threaded server on one io_uring ring can do per request and
// still do Dorvale's file work, so that Dorvale's figures can be read against what the kernel
// allows rather than only against other servers.
//
//   ceiling PORT DIRECTORY
//
// Listens on 127.0.0.1:PORT and answers every request with the file that its path names inside
// DIRECTORY, opened, read and closed afresh each time: nothing is cached. Dorvale's open, fstat,
// reads to the end and close become an openat, one read whose short count is the size (and the
// end), and a close, linked in one chain. Parsing stops at what the answer needs (the end of the
// head, the path, "Connection: close"); the method, the version and everything else are taken
// on trust. Files are read into one buffer of fileLimit bytes, so a file of 64 KiB is the
// largest it serves: larger ones are refused. It is a benchmark tool for the 1 KiB and 64 KiB
// workloads, not a server.
//
// One loop turn is one io_uring_submit_and_wait: it submits everything the previous turn queued
// and returns with the completions of every connection, which are all handled before the next.
//
// Variants, chosen by the environment, so that ways of beginning and ending a connection can be
// measured side by side (bench/ceiling-variants.sh); the first value is the default:
//   CEILING_ACCEPT=multishot|poll   a multishot accept on the ring, or a multishot poll on the
//                                   listening socket and accept4 until it would block
//   CEILING_FIRST_RECV=ring|direct  the first receive armed on the ring, or tried at once with
//                                   recv(2) (MSG_DONTWAIT), the ring armed only when it is empty
//   CEILING_RECV=multishot|single   one multishot receive per connection, or a single receive
//                                   armed only while the server waits for a request
//   CEILING_SEND=ring|direct        the answer sent on the ring, or tried at once with send(2)
//                                   (MSG_DONTWAIT), the ring taking only what did not fit
//   CEILING_END=shutdown|direct|cancel  how a receive still armed is ended before the close:
//                                   IORING_OP_SHUTDOWN, shutdown(2), or IORING_OP_ASYNC_CANCEL
//   CEILING_CLOSE=ring|direct|shutdown|linked  IORING_OP_CLOSE, close(2), shutdown(SHUT_WR) and
//                                   close(2), or (CEILING_RECV=single) an IORING_OP_CLOSE linked
//                                   to the last send of a Connection: close answer, else as ring
//   CEILING_PEER=none|getpeername|accept  the peer's address not asked, asked with getpeername
//                                   after each accept, or taken from accept4 (poll accept only)
//   CEILING_FIONREAD=0|1            ioctl(FIONREAD) before each close, as a lingering close asks
//   CEILING_SETUP=defer|coop|none   SINGLE_ISSUER|DEFER_TASKRUN, COOP_TASKRUN, or neither
//   CEILING_BACKLOG=4096            the listening socket's backlog
//   CEILING_NODELAY=1|0             TCP_NODELAY on the accepted sockets
//   CEILING_WAIT_USEC=0             above 0: each wait asks for CEILING_WAIT_COUNT [16]
//                                   completions but returns after this many microseconds
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
  maxConnections = 4096,
  recvBufferCount = 1024,  // a power of two, as the buffer ring wants
  recvBufferSize = 4096,
  headLimit = 4096,
  headRoom = 128,  // room for the status line and headers before the file's bytes
  fileLimit =
      64 * 1024 + 1,  // one byte more than the largest file, so a full read means "too large"
  bufferGroup = 0,
};

// What a completion belongs to, in the low byte of its user data; the connection is above it.
typedef enum Operation {
  OperationAccept,
  OperationRecv,
  OperationOpen,
  OperationRead,
  OperationFileClose,
  OperationSend,
  OperationShutdown,
  OperationSocketClose,
  OperationCancel,
} Operation;

typedef enum AcceptMode { AcceptMultishot, AcceptPoll } AcceptMode;
typedef enum EndMode { EndShutdownRing, EndShutdownDirect, EndCancel } EndMode;
typedef enum CloseMode { CloseRing, CloseDirect, CloseShutdown, CloseLinked } CloseMode;
typedef enum PeerMode { PeerNone, PeerGetpeername, PeerAccept } PeerMode;
typedef enum SetupMode { SetupDefer, SetupCoop, SetupNone } SetupMode;

typedef struct Connection {
  int fd;             // -1 while the slot is free
  int pending;        // operations in flight besides the receive
  int socketPending;  // those of them that use the socket: the rest only hold the file slot
  bool released;      // the slot is on the free list
  bool receiving;     // the multishot receive is armed
  bool busy;          // a request is being answered; later bytes wait in head
  bool ending;        // no more requests: the socket closes once nothing is in flight
  bool closeAfter;    // the request asked for Connection: close
  size_t headLength;
  size_t sendStart, sendEnd;
  char head[headLimit];
  char path[headLimit];
  char* buffer;  // headRoom + fileLimit bytes, kept with the slot from one connection to the next
  int nextFree;
} Connection;

static struct io_uring ring;
static struct io_uring_buf_ring* recvRing;
static char* recvBuffers;
static Connection connections[maxConnections];
static int firstFree;
static int listenFd;
static int rootFd;
// RESOLVE_BENEATH keeps ".." and absolute paths inside the directory at no cost to the walk.
// No O_CLOEXEC: a direct descriptor has no number to inherit, and the kernel refuses the flag.
static struct open_how openHow = {.flags = O_RDONLY, .resolve = RESOLVE_BENEATH};

static AcceptMode acceptMode;
static bool firstRecvDirect;
static bool sendDirect;
static bool recvSingle;
static EndMode endMode;
static CloseMode closeMode;
static PeerMode peerMode;
static bool askUnread;
static SetupMode setupMode;
static int backlog = 4096;
static bool noDelay = true;
static long waitMicroseconds;
static unsigned waitCount = 16;
// Written by the peer variants so that the compiler keeps the calls.
static volatile unsigned long peerChecksum;

static void fail(const char* what, int error) {
  fprintf(stderr, "ceiling: %s: %s\n", what, strerror(error));
  exit(1);
}

// A chain of linked operations must reach the kernel in one submission, or its head would run
// unlinked; so the space for all of them is made before the first is taken.
static void reserveSqes(unsigned count) {
  if (io_uring_sq_space_left(&ring) < count) {
    io_uring_submit(&ring);
  }
}

static struct io_uring_sqe* takeSqe(int index, Operation operation) {
  reserveSqes(1);
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_sqe_set_data64(sqe, ((__u64)index << 8) | operation);
  return sqe;
}

static void armAccept(void) {
  if (acceptMode == AcceptPoll) {
    io_uring_prep_poll_multishot(takeSqe(0, OperationAccept), listenFd, POLLIN);
  } else {
    io_uring_prep_multishot_accept(takeSqe(0, OperationAccept), listenFd, NULL, NULL, SOCK_CLOEXEC);
  }
}

static void armRecv(int index) {
  struct io_uring_sqe* sqe = takeSqe(index, OperationRecv);
  if (recvSingle) {
    io_uring_prep_recv(sqe, connections[index].fd, NULL, recvBufferSize, 0);
  } else {
    io_uring_prep_recv_multishot(sqe, connections[index].fd, NULL, 0, 0);
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = bufferGroup;
  connections[index].receiving = true;
}

static void recycleRecvBuffer(unsigned short id) {
  io_uring_buf_ring_add(recvRing, recvBuffers + (size_t)id * recvBufferSize, recvBufferSize, id,
                        io_uring_buf_ring_mask(recvBufferCount), 0);
  io_uring_buf_ring_advance(recvRing, 1);
}

static void closeSocket(Connection* connection) {
  int index = (int)(connection - connections);
  if (askUnread) {
    int unread = 0;
    ioctl(connection->fd, FIONREAD, &unread);
    peerChecksum += (unsigned long)unread;
  }
  switch (closeMode) {
    case CloseRing:
    case CloseLinked:
      io_uring_prep_close(takeSqe(index, OperationSocketClose), connection->fd);
      break;
    case CloseShutdown:
      shutdown(connection->fd, SHUT_WR);
      close(connection->fd);
      break;
    case CloseDirect:
      close(connection->fd);
      break;
  }
  connection->fd = -1;
}

// The socket is closed once the receive and every other operation on it have completed (so that
// the server, not the client, is the first to close: the client's ports are not held in
// TIME_WAIT), and the slot is released only when the file's operations have completed too, so
// that no completion can arrive for a slot that a new connection already holds.
static void releaseIfIdle(int index) {
  Connection* connection = &connections[index];
  if (connection->fd >= 0 && !connection->receiving &&
      (connection->pending == 0 || (connection->ending && connection->socketPending == 0))) {
    closeSocket(connection);
  }
  if (connection->fd < 0 && connection->pending == 0 && !connection->released) {
    connection->released = true;
    connection->nextFree = firstFree;
    firstFree = index;
  }
}
// A multishot receive holds its own reference to the socket, so closing the descriptor would not
// end it; shutting the socket down does, with a final zero-byte completion.
static void endConnection(int index) {
  Connection* connection = &connections[index];
  if (connection->ending) {
    return;
  }
  connection->ending = true;
  if (connection->receiving) {
    switch (endMode) {
      case EndShutdownRing:
        io_uring_prep_shutdown(takeSqe(index, OperationShutdown), connection->fd, SHUT_RDWR);
        connection->pending++;
        connection->socketPending++;
        break;
      case EndShutdownDirect:
        shutdown(connection->fd, SHUT_RDWR);
        break;
      case EndCancel:
        io_uring_prep_cancel64(takeSqe(index, OperationCancel), ((__u64)index << 8) | OperationRecv,
                               0);
        connection->pending++;
        break;
    }
  }
  releaseIfIdle(index);
}

// wrk writes "Connection: close"; other cases and spacings of the header are accepted too. Only
// line starts are compared, so the scan costs a memchr per header line.
static bool asksToClose(const char* head, size_t length) {
  static const char name[] = "connection:";
  const char* end = head + length;
  for (const char* line = head; line < end;) {
    const char* next = memchr(line, '\n', (size_t)(end - line));
    if (next == NULL) {
      return false;
    }
    line = next + 1;
    if ((size_t)(end - line) > sizeof name && strncasecmp(line, name, sizeof name - 1) == 0) {
      const char* value = line + sizeof name - 1;
      while (value < end && (*value == ' ' || *value == '\t')) {
        value++;
      }
      return end - value >= 5 && strncasecmp(value, "close", 5) == 0;
    }
  }
  return false;
}

// open, read, close: linked, so the three cost one trip through the kernel's submission path
// and the file lives in the connection's direct descriptor slot without ever getting a number.
static void startFileChain(int index) {
  Connection* connection = &connections[index];
  reserveSqes(3);
  struct io_uring_sqe* sqe = takeSqe(index, OperationOpen);
  io_uring_prep_openat2_direct(sqe, rootFd, connection->path, &openHow, index);
  sqe->flags |= IOSQE_IO_LINK;
  sqe = takeSqe(index, OperationRead);
  io_uring_prep_read(sqe, index, connection->buffer + headRoom, fileLimit, 0);
  // A hard link: the slot is emptied even when the read fails.
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  io_uring_prep_close_direct(takeSqe(index, OperationFileClose), index);
  connection->pending += 3;
}

// Takes the first complete request head out of `head`, if there is one, and starts its answer.
static void processHead(int index) {
  Connection* connection = &connections[index];
  if (connection->busy || connection->ending) {
    return;
  }
  char* head = connection->head;
  char* end = memmem(head, connection->headLength, "\r\n\r\n", 4);
  if (end == NULL) {
    return;
  }
  size_t length = (size_t)(end - head) + 4;
  char* path = memchr(head, ' ', length);
  char* pathEnd = path == NULL ? NULL : memchr(path + 1, ' ', (size_t)(end - path - 1));
  if (pathEnd == NULL) {
    endConnection(index);
    return;
  }
  // The path is taken relative to the directory: "/file-1k.txt" opens "file-1k.txt".
  while (path < pathEnd && (*path == ' ' || *path == '/')) {
    path++;
  }
  size_t pathLength = (size_t)(pathEnd - path);
  memcpy(connection->path, pathLength == 0 ? "." : path, pathLength == 0 ? 1 : pathLength);
  connection->path[pathLength == 0 ? 1 : pathLength] = '\0';
  connection->closeAfter = asksToClose(head, length);
  memmove(head, head + length, connection->headLength - length);
  connection->headLength -= length;
  connection->busy = true;
  startFileChain(index);
}

static void sent(int index, int result);

static void startSend(int index) {
  Connection* connection = &connections[index];
  if (sendDirect) {
    ssize_t count = send(connection->fd, connection->buffer + connection->sendStart,
                         connection->sendEnd - connection->sendStart, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      connection->pending++;
      connection->socketPending++;
      sent(index, count >= 0 ? (int)count : -errno);
      return;
    }
  }
  reserveSqes(2);  // the send and a close that may be linked to it
  struct io_uring_sqe* sqe = takeSqe(index, OperationSend);
  // MSG_WAITALL: the kernel sends on as room appears instead of completing a short send.
  io_uring_prep_send(sqe, connection->fd, connection->buffer + connection->sendStart,
                     connection->sendEnd - connection->sendStart, MSG_WAITALL | MSG_NOSIGNAL);
  connection->pending++;
  connection->socketPending++;
  if (closeMode == CloseLinked && connection->closeAfter && !connection->receiving) {
    // The close runs in the kernel as soon as the send has, even when it fails (a hard link):
    // the descriptor's number is not free before, so no accept can take it too early.
    sqe->flags |= IOSQE_IO_HARDLINK;
    io_uring_prep_close(takeSqe(index, OperationSocketClose), connection->fd);
    connection->ending = true;
    connection->fd = -1;
  }
}

// The head is written just before the file's bytes, so head and body go out in one send.
static void answer(int index, int readResult) {
  Connection* connection = &connections[index];
  char head[headRoom];
  const char* connectionLine = connection->closeAfter ? "Connection: close\r\n" : "";
  int length;
  int bodyLength = 0;
  if (readResult >= fileLimit) {
    length = snprintf(head, sizeof head,
                      "HTTP/1.1 500 File Too Large\r\nContent-Length: 0\r\n%s\r\n", connectionLine);
  } else if (readResult < 0) {
    length = snprintf(head, sizeof head, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n%s\r\n",
                      connectionLine);
  } else {
    bodyLength = readResult;
    length = snprintf(head, sizeof head,
                      "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n%s\r\n",
                      bodyLength, connectionLine);
  }
  connection->sendStart = (size_t)(headRoom - length);
  connection->sendEnd = (size_t)(headRoom + bodyLength);
  memcpy(connection->buffer + connection->sendStart, head, (size_t)length);
  startSend(index);
}

// A single receive is armed only while a request is awaited: not while one is answered, nor once
// the connection ends, so that ending it needs no cancel or shutdown.
static void awaitRequest(int index) {
  Connection* connection = &connections[index];
  if (!connection->receiving && !connection->busy && !connection->ending) {
    armRecv(index);
  }
}

static void sent(int index, int result) {
  Connection* connection = &connections[index];
  connection->pending--;
  connection->socketPending--;
  if (result < 0 || connection->ending) {
    endConnection(index);
  } else if ((connection->sendStart += (size_t)result) < connection->sendEnd) {
    startSend(index);
  } else if (connection->closeAfter) {
    endConnection(index);
  } else {
    connection->busy = false;
    processHead(index);
    if (recvSingle) {
      awaitRequest(index);
    }
  }
  releaseIfIdle(index);
}

static void accepted(int fd) {
  if (peerMode == PeerGetpeername) {
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (getpeername(fd, (struct sockaddr*)&peer, &length) == 0) {
      peerChecksum += ((struct sockaddr_in*)&peer)->sin_port;
    }
  }
  if (firstFree < 0) {
    close(fd);  // out of slots: refused before it costs anything
    return;
  }
  int index = firstFree;
  Connection* connection = &connections[index];
  firstFree = connection->nextFree;
  if (connection->buffer == NULL) {
    connection->buffer = malloc(headRoom + fileLimit);
    if (connection->buffer == NULL) {
      fail("malloc", ENOMEM);
    }
  }
  connection->fd = fd;
  connection->pending = connection->socketPending = 0;
  connection->released = false;
  connection->busy = connection->ending = connection->closeAfter = false;
  connection->headLength = 0;
  connection->receiving = false;
  if (firstRecvDirect) {
    ssize_t count = recv(fd, connection->head, headLimit, MSG_DONTWAIT);
    if (count > 0) {
      connection->headLength = (size_t)count;
      processHead(index);
    } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      endConnection(index);
      return;
    }
  }
  if (recvSingle) {
    awaitRequest(index);
  } else if (!connection->ending) {
    armRecv(index);
  }
}

// Accepts until the queue is empty; the poll that said so stays armed.
static void acceptReady(void) {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    bool wantsPeer = peerMode == PeerAccept;
    int fd = accept4(listenFd, wantsPeer ? (struct sockaddr*)&peer : NULL,
                     wantsPeer ? &length : NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    if (wantsPeer) {
      peerChecksum += peer.sin_port;
    }
    accepted(fd);
  }
}

static void received(int index, const struct io_uring_cqe* cqe) {
  Connection* connection = &connections[index];
  if (cqe->flags & IORING_CQE_F_BUFFER) {
    unsigned short id = (unsigned short)(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
    size_t count = (size_t)cqe->res;
    if (count > headLimit - connection->headLength) {
      endConnection(index);  // a head this long is nothing a benchmark sends
    } else if (!connection->ending) {
      memcpy(connection->head + connection->headLength, recvBuffers + (size_t)id * recvBufferSize,
             count);
      connection->headLength += count;
    }
    recycleRecvBuffer(id);
    processHead(index);
  }
  if (cqe->flags & IORING_CQE_F_MORE) {
    return;
  }
  connection->receiving = false;
  if (recvSingle) {
    if (cqe->res > 0 || cqe->res == -ENOBUFS) {
      awaitRequest(index);
    } else {
      endConnection(index);
    }
    releaseIfIdle(index);
    return;
  }
  // The receive also ends when the buffer ring runs dry (ENOBUFS) or for the kernel's own
  // reasons with data; only end of stream and errors end the connection.
  if (!connection->ending && (cqe->res > 0 || cqe->res == -ENOBUFS)) {
    armRecv(index);
    return;
  }
  endConnection(index);
  releaseIfIdle(index);
}

static void completed(const struct io_uring_cqe* cqe) {
  __u64 data = io_uring_cqe_get_data64(cqe);
  int index = (int)(data >> 8);
  Connection* connection = &connections[index];
  switch ((Operation)(data & 0xff)) {
    case OperationAccept:
      if (acceptMode == AcceptPoll) {
        acceptReady();
      } else if (cqe->res >= 0) {
        accepted(cqe->res);
      }
      if (!(cqe->flags & IORING_CQE_F_MORE)) {
        armAccept();
      }
      return;
    case OperationRecv:
      received(index, cqe);
      return;
    case OperationRead:
      connection->pending--;
      if (!connection->ending) {
        answer(index, cqe->res);
      }
      releaseIfIdle(index);
      return;
    case OperationSend:
      sent(index, cqe->res);
      return;
    case OperationShutdown:
      connection->socketPending--;
      connection->pending--;
      releaseIfIdle(index);
      return;
    case OperationOpen:  // its failure shows in the read that follows it
    case OperationFileClose:
    case OperationCancel:
      connection->pending--;
      releaseIfIdle(index);
      return;
    case OperationSocketClose:
      return;
  }
}

static void setUpRing(void) {
  struct io_uring_params params = {0};
  // One thread submits and reaps, so the kernel may defer its completion work to our waits.
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
  if (setupMode == SetupDefer) {
    params.flags |= IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  } else if (setupMode == SetupCoop) {
    params.flags |= IORING_SETUP_COOP_TASKRUN;
  }
  params.cq_entries = 4 * maxConnections;
  int result = io_uring_queue_init_params(maxConnections, &ring, &params);
  if (result == -EINVAL) {  // kernels before 6.1 know neither flag
    params.flags &= ~(unsigned)(IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
    result = io_uring_queue_init_params(maxConnections, &ring, &params);
  }
  if (result < 0) {
    fail("io_uring_queue_init_params", -result);
  }
  io_uring_register_ring_fd(&ring);  // a saving, not a need: its failure is harmless
  if ((result = io_uring_register_files_sparse(&ring, maxConnections)) < 0) {
    fail("io_uring_register_files_sparse", -result);
  }
  size_t ringBytes = recvBufferCount * sizeof(struct io_uring_buf);
  if ((result = posix_memalign((void**)&recvRing, 4096, ringBytes)) != 0) {
    fail("posix_memalign", result);
  }
  recvBuffers = malloc((size_t)recvBufferCount * recvBufferSize);
  if (recvBuffers == NULL) {
    fail("malloc", ENOMEM);
  }
  io_uring_buf_ring_init(recvRing);
  struct io_uring_buf_reg registration = {
      .ring_addr = (unsigned long)recvRing, .ring_entries = recvBufferCount, .bgid = bufferGroup};
  if ((result = io_uring_register_buf_ring(&ring, &registration, 0)) < 0) {
    fail("io_uring_register_buf_ring", -result);
  }
  for (int id = 0; id < recvBufferCount; id++) {
    recycleRecvBuffer((unsigned short)id);
  }
}

static void listenOn(int port) {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted sockets inherit it: no Nagle wait for the tail of a 64 KiB answer.
  if (noDelay) {
    setsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (acceptMode == AcceptPoll) {
    fcntl(listenFd, F_SETFL, O_NONBLOCK);
  }
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((unsigned short)port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (listenFd < 0 || bind(listenFd, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listenFd, backlog) != 0) {
    fail("listen on 127.0.0.1", errno);
  }
}

// The index of `value` in `names` (NULL-ended); an unknown value is an error, so that a misspelt
// variant is not measured as the default.
static int choice(const char* variable, const char* const* names) {
  const char* value = getenv(variable);
  if (value == NULL || *value == '\0') {
    return 0;
  }
  for (int index = 0; names[index] != NULL; index++) {
    if (strcmp(value, names[index]) == 0) {
      return index;
    }
  }
  fprintf(stderr, "ceiling: %s=%s is not a known variant\n", variable, value);
  exit(2);
}

static long number(const char* variable, long fallback) {
  const char* value = getenv(variable);
  return value == NULL || *value == '\0' ? fallback : strtol(value, NULL, 10);
}

static void chooseVariants(void) {
  acceptMode = (AcceptMode)choice("CEILING_ACCEPT", (const char*[]){"multishot", "poll", NULL});
  firstRecvDirect = choice("CEILING_FIRST_RECV", (const char*[]){"ring", "direct", NULL}) == 1;
  sendDirect = choice("CEILING_SEND", (const char*[]){"ring", "direct", NULL}) == 1;
  recvSingle = choice("CEILING_RECV", (const char*[]){"multishot", "single", NULL}) == 1;
  endMode = (EndMode)choice("CEILING_END", (const char*[]){"shutdown", "direct", "cancel", NULL});
  closeMode = (CloseMode)choice("CEILING_CLOSE",
                                (const char*[]){"ring", "direct", "shutdown", "linked", NULL});
  peerMode =
      (PeerMode)choice("CEILING_PEER", (const char*[]){"none", "getpeername", "accept", NULL});
  if (peerMode == PeerAccept && acceptMode != AcceptPoll) {
    fprintf(stderr, "ceiling: CEILING_PEER=accept needs CEILING_ACCEPT=poll\n");
    exit(2);
  }
  askUnread = choice("CEILING_FIONREAD", (const char*[]){"0", "1", NULL}) == 1;
  setupMode = (SetupMode)choice("CEILING_SETUP", (const char*[]){"defer", "coop", "none", NULL});
  backlog = (int)number("CEILING_BACKLOG", 4096);
  noDelay = number("CEILING_NODELAY", 1) != 0;
  waitMicroseconds = number("CEILING_WAIT_USEC", 0);
  waitCount = (unsigned)number("CEILING_WAIT_COUNT", 16);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ceiling PORT DIRECTORY\n");
    return 2;
  }
  chooseVariants();
  rootFd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    fail(argv[2], errno);
  }
  listenOn(atoi(argv[1]));
  setUpRing();
  firstFree = -1;
  for (int index = maxConnections - 1; index >= 0; index--) {
    connections[index].fd = -1;
    connections[index].released = true;
    connections[index].nextFree = firstFree;
    firstFree = index;
  }
  armAccept();
  printf("ceiling: 127.0.0.1:%s serving %s\n", argv[1], argv[2]);
  fflush(stdout);
  for (;;) {
    int result;
    if (waitMicroseconds > 0) {
      struct __kernel_timespec timeout = {.tv_nsec = waitMicroseconds * 1000};
      struct io_uring_cqe* first;
      result = io_uring_submit_and_wait_timeout(&ring, &first, waitCount, &timeout, NULL);
      if (result == -ETIME) {
        result = 0;
      }
    } else {
      result = io_uring_submit_and_wait(&ring, 1);
    }
    if (result < 0 && result != -EINTR) {
      fail("io_uring_submit_and_wait", -result);
    }
    unsigned head;
    unsigned seen = 0;
    struct io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      completed(cqe);
      seen++;
    }
    io_uring_cq_advance(&ring, seen);
  }
}
