/*
 * Coroutines that take bytes from the socket's received buffer and await more only when it is
 * empty. Each consumes just what it returns, leaving the surplus for the next read.
 */
#include "support/SocketReads.h"

#include <algorithm>
#include <string_view>

namespace dorvale {

Future<std::string> receiveBytes(AsyncSocketRef socket, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    if (socket->received().empty() && !co_await socket->receive()) {
      break;
    }
    std::string_view bytes = socket->received();
    std::size_t chunk = std::min(bytes.size(), size - text.size());
    text.append(bytes.substr(0, chunk));
    socket->consume(chunk);
  }
  co_return text;
}

Future<std::string> receiveLine(AsyncSocketRef socket) {
  std::string line;
  for (;;) {
    if (socket->received().empty() && !co_await socket->receive()) {
      co_return std::string();
    }
    std::string_view bytes = socket->received();
    std::size_t end = bytes.find('\n');
    // Without an LF, end is npos and substr takes everything; "ab\ncd" adds "ab", consumes 3 and
    // leaves "cd".
    line.append(bytes.substr(0, end));
    if (end != std::string_view::npos) {
      socket->consume(end + 1);
      co_return line;
    }
    socket->consume(bytes.size());
  }
}

}  // namespace dorvale
