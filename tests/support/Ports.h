#pragma once

// Ports for tests: probed, never fixed.

#include <cstdint>
#include <string>

namespace dorvale::test {

// A TCP port that was free on every interface a moment ago (the system's choice for port 0).
std::uint16_t findFreePort();

// True when a listening socket could be bound to `port` on 0.0.0.0 just now.
bool isPortFree(std::uint16_t port);

// Holds a TCP port busy with a listening socket until destroyed. Port 0 lets the system choose.
// The socket is not inherited by child processes. Throws std::runtime_error when the port
// cannot be had.
class BusyPort {
 public:
  explicit BusyPort(std::uint16_t port = 0, const std::string& address = "0.0.0.0");
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  ~BusyPort();

  std::uint16_t port() const { return m_port; }
  int descriptor() const { return m_descriptor; }

 private:
  int m_descriptor = -1;
  std::uint16_t m_port = 0;
};

}  // namespace dorvale::test
