/*
 * Builds connected pairs whose first end is non-blocking and handed to newAsyncSocket, while the
 * peer stays blocking. The read helpers poll before each recv, so a silent peer cannot hang a
 * test. They bound their time in two ways: by one deadline for the whole read, or by a quiet
 * period that starts again after every chunk.
 */
#include "support/SocketPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace dorvale {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + " failed");
  }
}

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative time-out as waiting forever; 0 only checks what
  // is there now.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitReadable(int fd, int milliseconds) {
  pollfd entry = {fd, POLLIN, 0};
  // A hang-up or an error also makes poll return a positive count, so the recv that follows gets
  // to see the end of the stream.
  return ::poll(&entry, 1, milliseconds) > 0;
}

SocketPair newPair(int type) {
  int fds[2] = {-1, -1};
  check(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // Only the first end changes; its other status flags are kept by reading them before writing.
  check(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0, "fcntl");
  OwnedFd mine(fds[0]);
  OwnedFd peer(fds[1]);
  return SocketPair{newAsyncSocket(std::move(mine)), std::move(peer)};
}

}  // namespace

SocketPair newSocketPair() {
  return newPair(SOCK_STREAM);
}

SocketPair newPacketPair() {
  return newPair(SOCK_SEQPACKET);
}

std::vector<std::string> readMessages(int fd, std::chrono::milliseconds quiet) {
  std::vector<std::string> messages;
  std::string chunk(1 << 20, '\0');
  while (waitReadable(fd, static_cast<int>(quiet.count()))) {
    // On a packet socket one recv takes exactly one message, so sends are not merged. A message
    // above 1 MiB would be cut to the buffer's size.
    ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) {
      break;
    }
    messages.emplace_back(chunk.data(), static_cast<std::size_t>(got));
  }
  return messages;
}

SocketPair newTcpPair() {
  OwnedFd listener = createNativeSocket();
  check(listener.valid(), "socket");
  // Port 0 lets the kernel pick a free port, which getLocalAddr then reads back for the connect.
  bindAddr(listener.get(), 0, "127.0.0.1");
  listenNative(listener.get(), 4);
  LocalAddress local = getLocalAddr(listener.get());

  OwnedFd peer = createNativeSocket();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(local.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake into the listener's backlog, so connecting before accepting
  // works on a single thread.
  check(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
        "connect");
  OwnedFd mine(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  check(mine.valid(), "accept");
  return SocketPair{newAsyncSocket(std::move(mine)), std::move(peer)};
}

void test::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // test. A send may take only part of the data, hence the loop.
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    check(written > 0, "send");
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string readUpTo(int fd, std::size_t size, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  char chunk[65536];
  while (data.size() < size && waitReadable(fd, remainingMilliseconds(deadline))) {
    // Never asks for more than is missing, so later bytes stay in the socket: for 100000 bytes, a
    // full first read of 65536 leaves 34464 to ask for.
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, size - data.size()), 0);
    if (got <= 0) {
      break;
    }
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

ReadToEnd readToEnd(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ReadToEnd result;
  char chunk[65536];
  while (waitReadable(fd, remainingMilliseconds(deadline))) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      result.closed = true;  // an orderly end or a reset: either way the stream is over
      result.reset = got < 0 && errno == ECONNRESET;
      break;
    }
    result.data.append(chunk, static_cast<std::size_t>(got));
  }
  return result;
}

std::string readAvailable(int fd, std::chrono::milliseconds quiet) {
  std::string data;
  char chunk[65536];
  while (waitReadable(fd, static_cast<int>(quiet.count()))) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      break;
    }
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

void resetConnection(OwnedFd fd) {
  // Linger on with zero seconds; it must be set before the descriptor is closed.
  linger hard = {1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.reset();
}

}  // namespace dorvale
