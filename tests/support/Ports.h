#pragma once

// Ports for tests: probed, never fixed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dorvale::test {

// A port below the system's ephemeral range that was free a moment ago, and so was the port
// after it.
std::uint16_t quietPort();

// `arguments` with every "-p:0" made "-p:P", P from quietPort, for a server that a test starts.
// On port 0 the server's probe gets a port of the ephemeral range, and an outgoing connection of
// a test running beside it can take that port before the server binds it; the server moves on
// from a quiet port that is taken, and its banner says where it went.
std::vector<std::string> withQuietPorts(std::vector<std::string> arguments);

// A TCP port that was free on every interface a moment ago, taken from quietPort.
std::uint16_t findFreePort();

// True when a listening socket with address reuse could be bound to `port` on 0.0.0.0 just
// now, as the server's would be: a port with only TIME_WAIT leftovers counts as free.
bool isPortFree(std::uint16_t port);

// Holds a TCP port busy with a listening socket until destroyed. Port 0 lets the system choose.
// The socket has address reuse on and is not inherited by child processes. Throws
// std::runtime_error when the port cannot be had.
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

// Calls `trial` with a port P that is held busy on `address` and whose successor P + 1 was
// free a moment before, until a trial returns true; false when none did in `attempts`. Another
// process may take P + 1 between the check and the trial, so one failed trial proves nothing.
bool retryWithBusyPort(const std::function<bool(std::uint16_t busyPort)>& trial,
                       const std::string& address = "0.0.0.0", int attempts = 20);

// Calls `trial` with a port that was free a moment before, until a trial returns true; false
// when none did in `attempts`, for the same reason.
bool retryWithFreePort(const std::function<bool(std::uint16_t freePort)>& trial, int attempts = 20);

}  // namespace dorvale::test
