#pragma once

// Many client connections to one server on 127.0.0.1, held open together and driven by one
// epoll loop on the test's own thread: thousands of peers without a thread each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/RawSocket.h"

namespace dorvale::test {

enum class CloseHow : std::uint8_t { Orderly, Reset };

class ConnectionSwarm {
 public:
  explicit ConnectionSwarm(std::uint16_t port);
  ConnectionSwarm(const ConnectionSwarm&) = delete;
  ConnectionSwarm& operator=(const ConnectionSwarm&) = delete;
  // Closes every connection with a reset, so that no port lingers in TIME_WAIT.
  ~ConnectionSwarm();

  // Opens `count` more connections, at most `inFlight` of them connecting at a time, until
  // all are established or `limit` has passed; how many of them were established.
  std::size_t open(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30),
                   std::size_t inFlight = 512);

  std::size_t size() const { return m_connections.size(); }

  // Writes `bytes` (a few, they fit in the socket buffer) on every connection.
  void sendToAll(std::string_view bytes);

  // Every connection makes `rounds` requests in turn, all connections at once: it sends
  // `request`, waits for exactly `expected`, and sends the next. The number of connections that
  // got all their answers right before `limit`. A connection whose answer differs, or that
  // the server closes, counts as failed; the first such answer is kept in lastMismatch().
  std::size_t exchange(std::string_view request, std::string_view expected, int rounds,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

  // `clients` peers at once, each of which opens a connection of its own (not one of those
  // held here), sends `request`, reads the answer up to the size of `expected`, closes in
  // order and starts again, until `connections` connections in all have been made or `limit`
  // has passed. The number of connections whose answer was exactly `expected`; the first
  // answer that was not is kept in lastMismatch().
  std::size_t churn(std::string_view request, std::string_view expected, std::size_t clients,
                    std::size_t connections,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

  const std::string& lastMismatch() const { return m_lastMismatch; }

  // Closes every connection and forgets it.
  void closeAll(CloseHow how);

 private:
  struct Connection {
    OwnedFd fd;
    std::string received;
    int roundsLeft = 0;
    bool failed = false;
  };

  OwnedFd m_epoll;
  std::uint16_t m_port;
  std::vector<Connection> m_connections;
  std::string m_lastMismatch;
};

}  // namespace dorvale::test
