/*
 * Runs an HTTP server on a thread of its own and gives tests client connections and descriptor
 * counts to check it with. The constructor blocks on a promise until the server listens, so the
 * port is known once it returns. The destructor raises a flag that the loop reads between turns,
 * then joins.
 */
#include "support/TestServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace dorvale {

TestServer::TestServer(RequestHandler handler, std::int64_t maxBody, PeerAddress peerAddresses) {
  std::promise<void> listening;
  std::future<void> ready = listening.get_future();
  m_thread = std::thread([&, handler = std::move(handler)]() mutable {
    AsyncHttpServerRef server;
    try {
      server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, maxBody);
      server->peerAddresses = peerAddresses;
      Future<void> serving = serve(server, 0, std::move(handler), "127.0.0.1");
      if (failed(serving)) {
        read(serving);  // raises what went wrong while setting up
      }
      // The server was given port 0, so the real port is read back from the socket, before the
      // promise releases the constructor.
      m_port = getLocalAddr(server->socket->fd()).port;
    } catch (...) {
      listening.set_exception(std::current_exception());
      return;
    }
    listening.set_value();  // `listening` is gone from here on
    serveUntilStopped(server);
  });
  ready.get();
}

TestServer::~TestServer() {
  m_stop = true;
  m_thread.join();
}

void TestServer::serveUntilStopped(AsyncHttpServerRef server) {
  Dispatcher& loop = getGlobalDispatcher();
  try {
    while (!m_stop) {
      loop.runOnce(10);
    }
    // Turns for connections whose peers have gone to notice it and close.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // One descriptor may remain, since the listening socket closes only below. A peer that stays
    // connected delays the stop by about a second at most.
    while (loop.descriptorsHeld() > 1 && std::chrono::steady_clock::now() < deadline) {
      loop.runOnce(10);
    }
    server->socket->close();
    while (loop.hasQueuedCallbacks()) {
      loop.runOnce(0);
    }
  } catch (const std::exception& error) {
    // An exception leaving a thread's function would end the whole process, so it becomes a test
    // failure instead.
    ADD_FAILURE() << "the test server's loop raised: " << error.what();
  }
}

OwnedFd TestServer::connect() const {
  return connectTo(m_port);
}

OwnedFd connectTo(std::uint16_t port) {
  OwnedFd fd = createNativeSocket();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  if (DIR* directory = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(directory)) {
      // Skips "." and "..". With 0, 1 and 2 open, the directory's own descriptor makes it 4, and 3
      // is returned.
      count += entry->d_name[0] != '.';
    }
    ::closedir(directory);
  }
  return count - 1;  // the directory's own descriptor
}

std::size_t settledDescriptorCount(std::size_t target,
                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::size_t count = openDescriptorCount();
    // The deadline is checked after counting, so even one already past yields a fresh count.
    if (count <= target || std::chrono::steady_clock::now() >= deadline) {
      return count;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dorvale
