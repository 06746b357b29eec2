#pragma once

// A blocking HTTP client for tests that speaks raw bytes to 127.0.0.1 and reads answers back
// exactly as they came, every read bounded in time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvale::test {

class RawConnection {
 public:
  // Connects to `address`:`port`; throws std::runtime_error when that fails.
  explicit RawConnection(std::uint16_t port, const std::string& address = "127.0.0.1",
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  void send(std::string_view bytes);

  // One answer: the head up to its empty line, then as many body bytes as its Content-Length
  // says. Throws std::runtime_error when the peer closes or time runs out first.
  std::string readResponse();

  // The head of one answer up to its empty line, and nothing after it: the answer to HEAD,
  // whose Content-Length gives the length of a body that is not sent.
  std::string readResponseHead();

  // The bytes of one read (those left over from an earlier answer, or else one recv of at
  // most `most` bytes); empty when the peer closed or time ran out.
  std::string readSome(std::size_t most);

  // Everything until the peer closes, or until the time limit (what came by then).
  std::string readUntilClose();

  // True when the peer has closed its side (a read gives end of file) within `wait`.
  bool peerClosed(std::chrono::milliseconds wait = std::chrono::seconds(2));

  // Closes with SO_LINGER 0, so the peer sees a reset instead of an orderly close.
  void reset();

  int descriptor() const { return m_descriptor; }

 private:
  bool fill();  // reads more into m_pending; false at end of file or time-out

  int m_descriptor = -1;
  std::string m_pending;  // bytes read past the last answer
};

// Connects, sends `request`, and returns everything the server sends until it closes.
std::string sendAndReadAll(std::uint16_t port, std::string_view request);

// The body of a whole answer (what follows the first empty line).
std::string bodyOf(const std::string& response);

// The head of a whole answer, up to and including its empty line.
std::string headOf(const std::string& response);

}  // namespace dorvale::test
