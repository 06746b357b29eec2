#include "support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

namespace dorvale::test {
namespace {

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in result = {};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  return result;
}

std::uint16_t boundPort(int descriptor) {
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t quietPort() {
  // The system hands out ports from its ephemeral range (32768 and up) to every outgoing
  // connection; on a machine under load such a port can be taken between a test's check and
  // its use. Ports below that range are handed out to nobody who does not ask for one.
  static std::minstd_rand random(static_cast<unsigned>(::getpid()) * 7919u +
                                 static_cast<unsigned>(::time(nullptr)));
  for (;;) {
    auto port = static_cast<std::uint16_t>(10000 + random() % 22000);
    if (isPortFree(port) && isPortFree(static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
}

std::vector<std::string> withQuietPorts(std::vector<std::string> arguments) {
  for (std::string& argument : arguments) {
    if (argument == "-p:0") {
      argument = "-p:" + std::to_string(quietPort());
    }
  }
  return arguments;
}

BusyPort::BusyPort(std::uint16_t port, const std::string& address) {
  m_descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_descriptor < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  // Address reuse as the server and its probe have it: leftovers of closed connections in
  // TIME_WAIT do not make a port busy, a listening socket does.
  int on = 1;
  ::setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where = socketAddress(address, port);
  if (::bind(m_descriptor, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(m_descriptor, 16) != 0) {
    int error = errno;
    ::close(m_descriptor);
    throw std::runtime_error("cannot hold port " + std::to_string(port) + ": " +
                             std::strerror(error));
  }
  m_port = boundPort(m_descriptor);
}

BusyPort::~BusyPort() {
  ::close(m_descriptor);
}

std::uint16_t findFreePort() {
  return BusyPort(quietPort()).port();
}

bool isPortFree(std::uint16_t port) {
  try {
    BusyPort probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool retryWithBusyPort(const std::function<bool(std::uint16_t busyPort)>& trial,
                       const std::string& address, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    BusyPort busy(quietPort(), address);
    std::uint16_t port = busy.port();
    if (port == 65535 || !isPortFree(static_cast<std::uint16_t>(port + 1))) {
      continue;
    }
    if (trial(port)) {
      return true;
    }
  }
  return false;
}

bool retryWithFreePort(const std::function<bool(std::uint16_t freePort)>& trial, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (trial(findFreePort())) {
      return true;
    }
  }
  return false;
}

}  // namespace dorvale::test
