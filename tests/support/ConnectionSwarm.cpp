/*
 * Drives many client connections to one local port from a single thread, using non-blocking
 * sockets and epoll. Connections are first opened and kept, then take part in rounds of request
 * and answer, and are finally closed together; churn stands apart, with short-lived connections
 * and an epoll set of its own. The kept connections share one epoll set whose keys are their
 * positions in m_connections, so that vector may grow at its end or be cleared whole, but not be
 * reordered. A connection that fails stays in place, marked, and is passed over from then on.
 */
#include "support/ConnectionSwarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace dorvale::test {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the epoll keys of connections still connecting; the others are indexes of
// m_connections.
constexpr std::uint64_t connectingKey = std::uint64_t{1} << 63;

// Capped at 100 ms, so the callers' loops look at their deadline again at least that often: 2500
// ms left gives 100, 40 ms left gives 40, and a passed deadline gives 0, which makes epoll_wait
// return at once.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long>(left.count(), 100)) : 0;
}

void control(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event event = {};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(epoll, operation, fd, &event) != 0) {
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  }
}

// A non-blocking connect to 127.0.0.1:`port` begun; invalid when the system refused at once.
OwnedFd startConnect(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return fd;
  }
  sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual result of a non-blocking connect; its outcome is read later from
  // SO_ERROR, once the socket turns writable.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    return OwnedFd();
  }
  return fd;
}

// The swarm's sockets do not block, so a full send buffer also ends in false instead of a wait.
// That suits short requests, not bulk data.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;  // a few bytes always fit; anything else is the peer's doing
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

ConnectionSwarm::ConnectionSwarm(std::uint16_t port)
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_port(port) {
  if (!m_epoll.valid()) {
    throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  }
}

ConnectionSwarm::~ConnectionSwarm() {
  closeAll(CloseHow::Reset);
}

// Returns how many connections this call established; a repeated call adds to those already kept.
// Attempts still pending at the deadline are dropped with the local vector, so no connecting key
// outlives the call.
std::size_t ConnectionSwarm::open(std::size_t count, std::chrono::milliseconds limit,
                                  std::size_t inFlight) {
  auto deadline = Clock::now() + limit;
  std::vector<OwnedFd> connecting(count);  // indexed by the epoll key
  std::size_t started = 0;
  std::size_t pending = 0;
  std::size_t established = 0;
  std::array<epoll_event, 256> events;
  while ((started < count || pending > 0) && Clock::now() < deadline) {
    // Tops up the attempts after each batch of events, so that no more than `inFlight` are pending
    // at once and the server's accept queue is not hit by all of them together.
    while (started < count && pending < inFlight) {
      OwnedFd fd = startConnect(m_port);
      if (!fd.valid()) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
      }
      // The top bit marks the attempt and the low bits hold its index: the third one gets 2^63 +
      // 2, and masking the bit off gives 2 again.
      control(m_epoll.get(), EPOLL_CTL_ADD, fd.get(), EPOLLOUT, connectingKey | started);
      connecting[started++] = std::move(fd);
      ++pending;
    }
    int ready = ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()),
                             millisecondsUntil(deadline));
    for (int i = 0; i < ready; ++i) {
      if ((events[i].data.u64 & connectingKey) == 0) {
        continue;  // an established connection the server wrote to or closed: exchange's turn
      }
      OwnedFd& fd = connecting[events[i].data.u64 & ~connectingKey];
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      --pending;
      if (error != 0) {
        fd.reset();
        continue;
      }
      ++established;
      // Taken before the push_back below, so the key is the index the connection is about to get.
      // Switching to EPOLLIN also matters: an idle socket is nearly always writable and would wake
      // each wait.
      std::size_t key = m_connections.size();
      control(m_epoll.get(), EPOLL_CTL_MOD, fd.get(), EPOLLIN, key);
      m_connections.push_back(Connection{std::move(fd), {}, 0, false});
    }
  }
  return established;
}

void ConnectionSwarm::sendToAll(std::string_view bytes) {
  for (Connection& connection : m_connections) {
    connection.failed = connection.failed || !sendAll(connection.fd.get(), bytes);
  }
}

std::size_t ConnectionSwarm::exchange(std::string_view request, std::string_view expected,
                                      int rounds, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Counts the connections that still owe an answer. Each one leaves the count once, by failing or
  // by finishing its last round; a missed decrement would keep the loop running until the
  // deadline.
  std::size_t busy = 0;
  for (Connection& connection : m_connections) {
    connection.received.clear();
    connection.roundsLeft = rounds;
    if (!connection.failed && rounds > 0) {
      connection.failed = !sendAll(connection.fd.get(), request);
      busy += !connection.failed;
    }
  }
  std::array<epoll_event, 256> events;
  char chunk[16384];
  while (busy > 0 && Clock::now() < deadline) {
    int ready = ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()),
                             millisecondsUntil(deadline));
    for (int i = 0; i < ready; ++i) {
      Connection& connection = m_connections[events[i].data.u64];
      if (connection.failed || connection.roundsLeft == 0) {
        continue;  // an unasked answer or the close after the last one: not our business here
      }
      ssize_t got = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got <= 0) {
        connection.failed = true;
        m_lastMismatch = "closed by the server after: " + connection.received;
        --busy;
        continue;
      }
      connection.received.append(chunk, static_cast<std::size_t>(got));
      // An answer may arrive in pieces: with 100 bytes expected, 60 are only kept, and the
      // comparison happens once 40 more have come. The next request goes out only after a match,
      // so a connection has one request outstanding at a time.
      while (!connection.failed && connection.received.size() >= expected.size()) {
        if (std::string_view(connection.received).substr(0, expected.size()) != expected) {
          connection.failed = true;
          m_lastMismatch = connection.received;
          --busy;
          break;
        }
        connection.received.erase(0, expected.size());
        if (--connection.roundsLeft == 0) {
          --busy;
          break;
        }
        connection.failed = !sendAll(connection.fd.get(), request);
        busy -= connection.failed;
      }
    }
  }
  std::size_t answered = 0;
  for (const Connection& connection : m_connections) {
    // Bytes left over after the last round disqualify a connection, since the server sent more
    // than was expected. With zero rounds, the connections that have not failed all count.
    answered += !connection.failed && connection.roundsLeft == 0 && connection.received.empty();
  }
  return answered;
}

// Keeps up to `clients` connections busy at once until `connections` have been made in total, with
// one request on each. With 2 clients and 5 connections, two start together and each end starts
// the next, until the fifth is made.
std::size_t ConnectionSwarm::churn(std::string_view request, std::string_view expected,
                                   std::size_t clients, std::size_t connections,
                                   std::chrono::milliseconds limit) {
  struct Peer {
    OwnedFd fd;
    std::string received;
    bool connecting = false;
  };
  auto deadline = Clock::now() + limit;
  // An epoll set of its own, whose keys are the clients' indexes.
  OwnedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  }
  std::vector<Peer> peers(clients);
  std::size_t made = 0;
  std::size_t answered = 0;
  std::size_t busy = 0;
  auto startNext = [&](std::size_t index) {
    Peer& peer = peers[index];
    peer.fd.reset();  // in order: the server reads the end of the stream
    peer.received.clear();
    // The client retires without adding to `busy`, which is how the main loop comes to its end.
    if (made == connections) {
      return;
    }
    peer.fd = startConnect(m_port);
    if (!peer.fd.valid()) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ++made;
    ++busy;
    peer.connecting = true;
    control(epoll.get(), EPOLL_CTL_ADD, peer.fd.get(), EPOLLOUT, index);
  };
  // Records the outcome before startNext, which clears the received text. An earlier mismatch is
  // kept, whereas exchange overwrites it with the latest.
  auto finish = [&](std::size_t index, bool right) {
    answered += right;
    if (!right && m_lastMismatch.empty()) {
      m_lastMismatch = peers[index].received.empty() ? "no answer" : peers[index].received;
    }
    --busy;
    startNext(index);
  };
  for (std::size_t index = 0; index < clients; ++index) {
    startNext(index);
  }
  std::array<epoll_event, 256> events;
  char chunk[16384];
  while (busy > 0 && Clock::now() < deadline) {
    int ready = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()),
                             millisecondsUntil(deadline));
    for (int i = 0; i < ready; ++i) {
      std::size_t index = events[i].data.u64;
      Peer& peer = peers[index];
      if (peer.connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(peer.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || !sendAll(peer.fd.get(), request)) {
          // After this, `peer` already stands for the client's next connection, so the event must
          // not be handled any further.
          finish(index, false);
          continue;
        }
        peer.connecting = false;
        control(epoll.get(), EPOLL_CTL_MOD, peer.fd.get(), EPOLLIN, index);
        continue;
      }
      ssize_t got = ::recv(peer.fd.get(), chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got <= 0) {
        finish(index, false);  // closed by the server before the whole answer
        continue;
      }
      peer.received.append(chunk, static_cast<std::size_t>(got));
      if (peer.received.size() >= expected.size()) {
        // Compares everything received, so surplus bytes that came along with the answer make it
        // wrong.
        finish(index, peer.received == expected);
      }
    }
  }
  return answered;
}

void ConnectionSwarm::closeAll(CloseHow how) {
  for (Connection& connection : m_connections) {
    if (how == CloseHow::Reset) {
      // Lingering for zero seconds makes the close send a reset and discard unsent data, where a
      // plain close ends the stream in order.
      linger option{1, 0};
      ::setsockopt(connection.fd.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    connection.fd.reset();
  }
  // Closing has taken the sockets out of the epoll set, so the next open can number its keys from
  // 0 again.
  m_connections.clear();
}

}  // namespace dorvale::test
