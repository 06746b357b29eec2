#include "core/RawSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "core/Errors.h"

namespace dorvale {
namespace {

// Retries a system call that a signal interrupted; every other outcome goes to the caller.
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) {
      return result;
    }
  }
}

IoResult transferred(ssize_t result) {
  if (result < 0) {
    return IoResult{0, errno};
  }
  return IoResult{static_cast<std::size_t>(result), 0};
}

}  // namespace

bool isDisconnectionError(int code) {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case ENETRESET:
    case ESHUTDOWN:
    case EPIPE:
    case ENOTCONN:
      return true;
    default:
      return false;
  }
}

// accept(2): "Linux accept() passes already-pending network errors on the new socket as an
// error code from accept()"; the man page asks to retry them like EAGAIN. They concern the
// connection that failed, never the listening socket.
bool isPendingNetworkError(int code) {
  switch (code) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

IoResult receiveSome(int fd, char* memory, std::size_t size) {
  return transferred(retryInterrupted([&] { return ::recv(fd, memory, size, 0); }));
}

IoResult sendSome(int fd, std::string_view data, MoreFollows more) {
  int flags = MSG_NOSIGNAL | (more == MoreFollows::Yes ? MSG_MORE : 0);
  return transferred(retryInterrupted([&] { return ::send(fd, data.data(), data.size(), flags); }));
}

IoResult sendSomeOfTwo(int fd, std::string_view first, std::string_view second) {
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
  msghdr message = {};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  return transferred(retryInterrupted([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); }));
}

// sendfile(2) takes no MSG_NOSIGNAL: on a connection that the peer has reset it fails with
// EPIPE and raises SIGPIPE, whose default ends the process. The program ignores the signal from
// start-up on, so a call costs no guard of its own.
IoResult sendFileSome(int socketFd, int fileFd, off_t offset, std::size_t count) {
  return transferred(
      retryInterrupted([&] { return ::sendfile(socketFd, fileFd, &offset, count); }));
}

AcceptedConnection acceptConnection(int listeningFd, PeerAddress address) {
  sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  bool wanted = address == PeerAddress::Wanted;
  int fd = retryInterrupted([&] {
    return ::accept4(listeningFd, wanted ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                     wanted ? &length : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (fd < 0) {
    return AcceptedConnection{OwnedFd(), errno, {}};
  }
  return AcceptedConnection{OwnedFd(fd), 0, wanted ? getAddrString(peer) : std::string()};
}

PeerName peerAddressOf(int fd) {
  // SO_PEERNAME rather than getpeername(2): the kernel answers it as it answers accept4's
  // address, also for a connection that the peer reset after sending its request, where
  // getpeername fails with ENOTCONN. The request is still there to be read and answered, as
  // the readiness loop, which takes the address from accept4, does. NOTE: the option is
  // Linux's own and missing from socket(7).
  sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &peer, &length) < 0) {
    return PeerName{{}, errno};
  }
  return PeerName{getAddrString(peer), 0};
}

OwnedFd createNativeSocket(Blocking blocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::No ? SOCK_NONBLOCK : 0);
  return OwnedFd(::socket(AF_INET, type, IPPROTO_TCP));
}

void setSockOpt(int fd, int option, bool value, int level) {
  int asInteger = value ? 1 : 0;
  if (::setsockopt(fd, level, option, &asInteger, sizeof asInteger) != 0) {
    raise(newOSError(errno));
  }
}

void listenNative(int fd, int backlog) {
  if (::listen(fd, backlog) < 0) {
    raise(newOSError(errno));
  }
}

int bindAddr(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}

void bindAddr(int fd, std::uint16_t port, std::string_view address) {
  std::string host = address.empty() ? std::string("0.0.0.0") : std::string(address);
  std::string service = std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* resolved = nullptr;
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &resolved);
  if (status != 0) {
    // getaddrinfo has codes of its own; EAI_SYSTEM alone leaves the reason in errno.
    if (status == EAI_SYSTEM) {
      raise(newOSError(errno));
    }
    raise(OSError(::gai_strerror(status), status));
  }
  int result = bindAddr(fd, resolved->ai_addr, resolved->ai_addrlen);
  int bindError = errno;
  ::freeaddrinfo(resolved);
  if (result < 0) {
    raise(newOSError(bindError));
  }
}

LocalAddress getLocalAddr(int fd, int domain) {
  sockaddr_in local = {};
  socklen_t length = sizeof local;
  if (domain != AF_INET) {
    raise(newOSError(EAFNOSUPPORT));
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
    raise(newOSError(errno));
  }
  return LocalAddress{getAddrString(local), ntohs(local.sin_port)};
}

std::string getAddrString(const sockaddr_in& address) {
  // What inet_ntop writes, without the printf machinery it runs for every accepted peer; made
  // in place and copied once, rather than grown a piece at a time.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
  char text[15];  // four numbers of up to three digits and three dots
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      *end++ = '.';
    }
    unsigned value = bytes[i];
    if (value >= 100) {
      *end++ = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
      *end++ = static_cast<char>('0' + value / 10 % 10);
    }
    *end++ = static_cast<char>('0' + value % 10);
  }
  return std::string(text, end);
}

}  // namespace dorvale
