#pragma once

// An HTTP server of this program run in-process for a test: its own thread, its own loop, a
// port the kernel picked on 127.0.0.1. The destructor stops it and joins the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/RawSocket.h"
#include "http/HttpServer.h"
#include "http/Request.h"

namespace dorvale {

class TestServer {
 public:
  explicit TestServer(RequestHandler handler, std::int64_t maxBody = 8388608,
                      PeerAddress peerAddresses = PeerAddress::Wanted);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  std::uint16_t port() const { return m_port; }

  // A new blocking connection to the server.
  OwnedFd connect() const;

 private:
  void serveUntilStopped(AsyncHttpServerRef server);

  std::atomic<bool> m_stop = false;
  std::atomic<std::uint16_t> m_port = 0;
  std::thread m_thread;
};

// A blocking TCP connection to 127.0.0.1:`port`.
OwnedFd connectTo(std::uint16_t port);

// How many descriptors this process holds open.
std::size_t openDescriptorCount();

// The descriptor count once it has come down to `target`, or the last one seen at `deadline`.
// The server's loop runs on a thread of this process and may hold a descriptor for a moment
// (a closing socket, a file being answered), so one reading is no verdict.
std::size_t settledDescriptorCount(std::size_t target,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace dorvale
