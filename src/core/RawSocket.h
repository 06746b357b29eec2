#pragma once

// The kernel's socket calls, and nothing else, for both backends: the epoll transport makes
// every operation with them, and the ring's transport a connection's first receive and its
// file ranges (sendfile). This is the only file pair that calls recv, send, accept4 and
// sendfile: every call here is non-blocking, retries EINTR itself, and hands the kernel's
// answer back as a value. Waiting for readiness is the business of the transports and the
// loop's backend, never of this layer. isDisconnectionError is the one judge of a vanished
// peer for both backends.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/OwnedFd.h"

namespace dorvale {

// Whether `code` means that the peer has gone away. Such a peer is no error for the waiting
// socket operations: receives give 0 bytes, sends complete, accepts start over.
bool isDisconnectionError(int code);

// Whether an accept failed for the connection it took rather than for the listening socket.
bool isPendingNetworkError(int code);

// The outcome of one transfer call: the bytes it moved, or the errno code it failed with.
struct IoResult {
  std::size_t bytes = 0;
  int error = 0;

  bool failed() const { return error != 0; }
  bool wouldBlock() const { return error == EAGAIN || error == EWOULDBLOCK; }
};

// One recv(2) of at most `size` bytes into `memory`. 0 bytes without error: the peer closed.
IoResult receiveSome(int fd, char* memory, std::size_t size);

// One send(2) with MSG_NOSIGNAL (a vanished peer gives EPIPE, never SIGPIPE). `more` sets
// MSG_MORE, for header bytes that a file range will follow.
enum class MoreFollows : std::uint8_t { No, Yes };
IoResult sendSome(int fd, std::string_view data, MoreFollows more = MoreFollows::No);

// One sendmsg(2) of `first` then `second`, as if they were one text, with MSG_NOSIGNAL.
IoResult sendSomeOfTwo(int fd, std::string_view first, std::string_view second);

// One sendfile(2) of at most `count` bytes of `fileFd` from `offset`. A vanished peer gives
// EPIPE and raises SIGPIPE, which a program that serves ignores (it takes no MSG_NOSIGNAL).
IoResult sendFileSome(int socketFd, int fileFd, off_t offset, std::size_t count);

// Whether an accept tells the peer's address. On the ring that costs a system call per
// connection, so a server asks for it only where something reads it.
enum class PeerAddress : std::uint8_t { Wanted, Unwanted };

// One accept4(2), the new socket non-blocking and close-on-exec.
struct AcceptedConnection {
  OwnedFd fd;
  int error = 0;
  std::string address;  // the peer's IPv4 address, dotted decimal, without the port; or ""
};
AcceptedConnection acceptConnection(int listeningFd, PeerAddress address);

// The peer's IPv4 address of a connected socket, dotted decimal, as accept4 would give it;
// "" with the errno code when the kernel tells none.
struct PeerName {
  std::string address;
  int error = 0;
};
PeerName peerAddressOf(int fd);

// A new IPv4 TCP socket, close-on-exec (children never inherit it) and, when asked,
// non-blocking. Invalid with errno set when the kernel refuses.
enum class Blocking : std::uint8_t { No, Yes };
OwnedFd createNativeSocket(Blocking blocking = Blocking::Yes);

// Raises OSError on failure.
void setSockOpt(int fd, int option, bool value, int level = SOL_SOCKET);
void listenNative(int fd, int backlog = SOMAXCONN);

// Binds to an IPv4 address record; the kernel's result (0 or -1 with errno), raises nothing.
int bindAddr(int fd, const sockaddr* address, socklen_t length);

// Resolves `address` ("" for every IPv4 interface; a host name is accepted) with getaddrinfo
// and binds to its first result. Raises OSError.
void bindAddr(int fd, std::uint16_t port, std::string_view address);

// The local address and port (host byte order) of a bound socket. Raises OSError.
struct LocalAddress {
  std::string address;
  std::uint16_t port = 0;
};
LocalAddress getLocalAddr(int fd, int domain = AF_INET);

// Dotted-decimal text of an IPv4 address record.
std::string getAddrString(const sockaddr_in& address);

}  // namespace dorvale
