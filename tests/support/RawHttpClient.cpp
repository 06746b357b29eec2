/*
 * Sends raw bytes over a blocking socket and cuts what comes back into answers. fill appends each
 * receive to m_pending, and the reading methods take their part from its front, so bytes beyond
 * one answer wait for the next call. The socket's time-outs bound each single send and receive,
 * not a whole answer. After reset the connection can no longer be used.
 */
#include "support/RawHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace dorvale::test {
namespace {

constexpr std::string_view headEnd = "\r\n\r\n";

std::size_t contentLength(std::string_view head) {
  // Tests send and expect one spelling; a search for the lower-cased name would hide a fault.
  constexpr std::string_view name = "\r\nContent-Length: ";
  // The line break in front keeps a longer header name with the same ending from matching; without
  // the header the body counts as empty.
  std::size_t at = head.find(name);
  if (at == std::string_view::npos) {
    return 0;
  }
  // The copy gives strtoull a terminated string; parsing stops at the '\r' after the digits.
  return std::strtoull(std::string(head.substr(at + name.size())).c_str(), nullptr, 10);
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port, const std::string& address,
                             std::chrono::milliseconds timeout) {
  m_descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_descriptor < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  timeval limit{};
  // A time-out of 2500 ms becomes 2 s and 500000 microseconds, as tv_usec must stay below one
  // million.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(m_descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(m_descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  if (::connect(m_descriptor, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    // close may change errno, so the reason for the failed connect is kept first.
    int error = errno;
    ::close(m_descriptor);
    m_descriptor = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
}

RawConnection::~RawConnection() {
  if (m_descriptor >= 0) {
    ::close(m_descriptor);
  }
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed could end the test process with
    // SIGPIPE; with it the call fails and the error is thrown.
    ssize_t sent = ::send(m_descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawConnection::fill() {
  char buffer[65536];
  for (;;) {
    ssize_t received = ::recv(m_descriptor, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    // The peer's close, a time-out and an error all give false, so callers cannot tell them apart.
    if (received <= 0) {
      return false;
    }
    m_pending.append(buffer, static_cast<std::size_t>(received));
    return true;
  }
}

std::string RawConnection::readResponse() {
  std::size_t end;
  while ((end = m_pending.find(headEnd)) == std::string::npos) {
    if (!fill()) {
      throw std::runtime_error("no whole answer head; got: " + m_pending);
    }
  }
  // For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" `end` is 34, so the total is 34 + 4 +
  // 5 = 43. The head is passed with its last line break.
  std::size_t total = end + headEnd.size() + contentLength(m_pending.substr(0, end + 2));
  while (m_pending.size() < total) {
    if (!fill()) {
      throw std::runtime_error("answer body cut short; got: " + m_pending.substr(0, 300));
    }
  }
  std::string response = m_pending.substr(0, total);
  m_pending.erase(0, total);
  return response;
}

// A body stays in m_pending for readSome or readUntilClose; readResponse would take it for the
// start of the next head.
std::string RawConnection::readResponseHead() {
  std::size_t end;
  while ((end = m_pending.find(headEnd)) == std::string::npos) {
    if (!fill()) {
      throw std::runtime_error("no whole answer head; got: " + m_pending);
    }
  }
  std::string head = m_pending.substr(0, end + headEnd.size());
  m_pending.erase(0, head.size());
  return head;
}

std::string RawConnection::readSome(std::size_t most) {
  if (m_pending.empty() && !fill()) {
    return {};
  }
  std::string some = m_pending.substr(0, most);
  m_pending.erase(0, some.size());
  return some;
}

std::string RawConnection::readUntilClose() {
  while (fill()) {
  }
  return std::exchange(m_pending, std::string());
}

// Looks at the socket, not at m_pending: bytes still to be received give false even when a close
// is behind them, and MSG_PEEK leaves them for the next read.
bool RawConnection::peerClosed(std::chrono::milliseconds wait) {
  pollfd ready{m_descriptor, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char byte;
  ssize_t received = ::recv(m_descriptor, &byte, 1, MSG_PEEK);
  return received == 0 || (received < 0 && errno == ECONNRESET);
}

void RawConnection::reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger option{1, 0};
  ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(m_descriptor);
  // The number may soon stand for another descriptor, which the destructor would otherwise close.
  m_descriptor = -1;
}

// Returns only when the server closes or a receive fails or times out, so a connection kept alive
// costs the whole time-out.
std::string sendAndReadAll(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.readUntilClose();
}

std::string bodyOf(const std::string& response) {
  std::size_t end = response.find(headEnd);
  return end == std::string::npos ? std::string() : response.substr(end + headEnd.size());
}

// Without a blank line the whole text counts as head, and bodyOf gives an empty string.
std::string headOf(const std::string& response) {
  std::size_t end = response.find(headEnd);
  return end == std::string::npos ? response : response.substr(0, end + headEnd.size());
}

}  // namespace dorvale::test
