#pragma once

// Connected sockets for tests: one end an AsyncSocket on this thread's loop, the other end a
// plain blocking descriptor that the test writes, reads and shuts down by hand.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/AsyncSocket.h"
#include "core/RawSocket.h"

namespace dorvale {

struct SocketPair {
  AsyncSocketRef socket;
  OwnedFd peer;
};

// A Unix stream pair: no network, the same stream semantics.
SocketPair newSocketPair();

// A Unix packet pair: every send of the socket arrives as one message at the peer, so a test
// can count the send calls an answer took.
SocketPair newPacketPair();

// The messages waiting at a packet pair's peer, one string per send.
std::vector<std::string> readMessages(
    int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

// A TCP connection over 127.0.0.1 (for what only TCP does, such as a reset).
SocketPair newTcpPair();

namespace test {
// Writes all of `data` to a blocking socket; throws std::runtime_error when a send fails.
// NOTE: a name of its own for the linker: as dorvale::writeAll it would replace the program's
// writeAll (core/WriteAll.h) in every test binary.
void writeAll(int fd, std::string_view data);
}  // namespace test
using test::writeAll;

// Reads from a blocking descriptor until `size` bytes, the end of the stream, or `limit`.
std::string readUpTo(int fd, std::size_t size,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// Reads until the end of the stream or `limit`; `closed` tells which came first.
struct ReadToEnd {
  std::string data;
  bool closed = false;
  bool reset = false;  // the stream ended with ECONNRESET, not with its orderly end
};
ReadToEnd readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whatever arrives before the stream stays quiet for `quiet`.
std::string readAvailable(int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

// Closes `fd` with a reset (SO_LINGER 0) instead of an orderly end.
void resetConnection(OwnedFd fd);

}  // namespace dorvale
