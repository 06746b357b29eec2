#include "http/Response.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "core/AsciiText.h"
#include "core/Errors.h"
#include "http/HttpMethod.h"

namespace dorvale {
namespace {

constexpr std::string_view statusLineStart = "HTTP/1.1 ";
constexpr std::string_view lengthName = "Content-Length: ";
constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view closeLine = "Connection: close\r\n";
constexpr std::string_view keepAliveLine = "Connection: keep-alive\r\n";

std::string_view connectionLineText(ConnectionLine line) {
  switch (line) {
    case ConnectionLine::Close:
      return closeLine;
    case ConnectionLine::KeepAlive:
      return keepAliveLine;
    case ConnectionLine::None:
      break;
  }
  return {};
}

// The Connection line of an answer to `request`, after which the connection does `after`.
std::string_view announcement(const Request& request, KeepAlive after) {
  return connectionLineText(connectionLine(request.protocol, after));
}

// What the handler's answer announces: the decision that the reader took for the request.
std::string_view announcement(const Request& request) {
  return announcement(request, request.keepAlive);
}

// The body goes out except in answer to HEAD, whose head still gives the body's length.
std::string_view bodyFor(const Request& request, std::string_view content) {
  return request.reqMethod == HttpMethod::HttpHead ? std::string_view() : content;
}

using HeaderLines = std::span<const HeaderPair>;

bool hasName(HeaderLines headers, std::string_view name) {
  for (const HeaderPair& pair : headers) {
    if (equalsIgnoreCase(pair.name, name)) {
      return true;
    }
  }
  return false;
}

std::size_t sizeOf(HeaderLines headers) {
  std::size_t size = 0;
  for (const HeaderPair& pair : headers) {
    size += pair.name.size() + 2 + pair.value.size() + lineEnd.size();
  }
  return size;
}

// An answer's head, built in place for the few lines of a usual answer and on the heap only
// for a long one. The send copies what the kernel does not take at once, so the head may go
// as soon as the send returns: an answer allocates nothing for it.
class HeadText {
 public:
  // Room for `capacity` bytes, which the caller has counted.
  explicit HeadText(std::size_t capacity) {
    if (capacity > sizeof m_inline) {
      m_spilled.resize(capacity);
      m_data = m_spilled.data();
    }
  }
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;

  // The pieces of a head are a few bytes each: up to 16 go as two fixed-size moves, which the
  // compiler makes plain loads and stores, rather than a call to memcpy per piece.
  void append(std::string_view text) {
    char* to = m_data + m_size;
    const char* from = text.data();
    std::size_t size = text.size();
    if (size > 16) {
      std::memcpy(to, from, size);
    } else if (size >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + size - 4, from + size - 4, 4);
    } else {
      for (std::size_t i = 0; i < size; ++i) {  // an empty view may have no data at all
        to[i] = from[i];
      }
    }
    m_size += size;
  }
  void appendDecimal(std::size_t number) {
    m_size = static_cast<std::size_t>(
        std::to_chars(m_data + m_size, m_data + m_size + 20, number).ptr - m_data);
  }
  std::string_view view() const { return {m_data, m_size}; }

 private:
  char m_inline[512];
  std::string m_spilled;
  char* m_data = m_inline;
  std::size_t m_size = 0;
};

// Longest decimal of a std::size_t.
constexpr std::size_t maxDigits = 20;

// The text of `code` for its status line, kept in `fallback` when it is none of the known ones.
std::string_view statusOf(HttpCode code, std::string& fallback) {
  std::string_view status = knownStatusText(code);
  if (status.empty()) {
    fallback = statusText(code);
    status = fallback;
  }
  return status;
}

// The status line, the header lines, the length line unless the headers have one (none for
// a status-only answer), the Connection line and the empty line: everything an answer writes
// before a body of `contentLength` bytes; handed to `send` as one text.
template <class Send>
auto withHead(std::string_view status, HeaderLines headers, std::optional<std::size_t> length,
              std::string_view connection, Send send) {
  bool ownLength = length && !hasName(headers, "Content-Length");
  HeadText head(statusLineStart.size() + status.size() + lineEnd.size() + sizeOf(headers) +
                (ownLength ? lengthName.size() + maxDigits + lineEnd.size() : 0) +
                connection.size() + lineEnd.size());
  head.append(statusLineStart);
  head.append(status);
  head.append(lineEnd);
  for (const HeaderPair& pair : headers) {
    head.append(pair.name);
    head.append(": ");
    head.append(pair.value);
    head.append(lineEnd);
  }
  if (ownLength) {
    head.append(lengthName);
    head.appendDecimal(*length);
    head.append(lineEnd);
  }
  head.append(connection);
  head.append(lineEnd);
  return send(head.view());
}

template <class Send>
auto withHead(HttpCode code, HeaderLines headers, std::size_t contentLength,
              std::string_view connection, Send send) {
  std::string fallback;
  return withHead(statusOf(code, fallback), headers, contentLength, connection, send);
}

// A status line, the Connection line `connection` (if any), an empty line.
Future<void> sendStatusHead(const AsyncSocketRef& client, std::string_view status,
                            std::string_view connection) {
  return withHead(status, {}, std::nullopt, connection,
                  [&](std::string_view head) { return client->send(head, {}); });
}

Future<void> respondWith(const Request& request, HttpCode code, std::string_view content,
                         HeaderLines headers, std::string_view connection,
                         MethodOfRecord method = MethodOfRecord::ThisRequest) {
  // The content goes with the head in one send, which copies what it has to keep.
  std::string_view body = method == MethodOfRecord::Stale ? content : bodyFor(request, content);
  return withHead(code, headers, content.size(), connection,
                  [&](std::string_view head) { return request.client->send(head, body); });
}

}  // namespace

Future<void> respondFile(const Request& request, HttpCode code, std::span<const HeaderPair> headers,
                         OwnedFd file, std::size_t size) {
  return withHead(code, headers, size, announcement(request), [&](std::string_view head) {
    if (request.reqMethod == HttpMethod::HttpHead) {
      return request.client->send(head, {});
    }
    return request.client->sendFile(std::string(head), std::move(file), 0, size);
  });
}

namespace {

// Sends `head` and then the pieces of `body`, each made when the send before it has ended, so
// that the socket's own buffer is what holds the answer while the peer is slow, and once the
// loop has served the other ready sockets. A body whose
// length differs from `size` stops the answer before the piece that shows it: the peer sees a
// short body, never one of the announced length that is not the body.
Future<void> streamBody(AsyncSocketRef client, std::string head, std::unique_ptr<BodySource> body,
                        std::size_t size) {
  std::string piece = std::move(head);
  std::size_t left = size;
  for (;;) {
    std::size_t start = piece.size();
    body->fill(piece, streamPieceSize);
    std::size_t made = piece.size() - start;
    if (made > left) {
      raise(newOSError(EOVERFLOW, "body longer than its announced length"));
    }
    left -= made;
    if (piece.empty()) {
      break;
    }
    Future<void> sent = client->send(std::move(piece));
    const bool waited = !finished(sent);
    co_await sent;
    if (client->peerGone()) {
      co_return;  // the rest would be made for nobody
    }
    if (made == 0) {
      break;
    }
    // A peer that reads as fast as the pieces are made would keep the loop to this answer.
    if (!waited) {
      co_await yieldToReadySockets();
    }
    piece = std::string();
  }
  if (left > 0) {
    raise(newOSError(ENODATA, "body shorter than its announced length"));
  }
}

}  // namespace

Future<void> respondStreamed(const Request& request, HttpCode code,
                             std::span<const HeaderPair> headers, std::unique_ptr<BodySource> body,
                             std::size_t size) {
  return withHead(code, headers, size, announcement(request), [&](std::string_view head) {
    if (request.reqMethod == HttpMethod::HttpHead) {
      return request.client->send(head, {});
    }
    return streamBody(request.client, std::string(head), std::move(body), size);
  });
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content) {
  return respondWith(request, code, content, {}, announcement(request));
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     std::span<const HeaderPair> headers) {
  return respondWith(request, code, content, headers, announcement(request));
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     KeepAlive after) {
  return respondWith(request, code, content, {}, announcement(request, after));
}

Future<void> respondError(const Request& request, HttpCode code, KeepAlive after,
                          MethodOfRecord method) {
  std::string fallback;
  return respondWith(request, code, statusOf(code, fallback), {}, announcement(request, after),
                     method);
}

Future<void> sendStatus(const AsyncSocketRef& client, std::string_view status) {
  return sendStatusHead(client, status, {});
}

Future<void> sendStatus(const Request& request, std::string_view status, KeepAlive after) {
  return sendStatusHead(request.client, status, announcement(request, after));
}

}  // namespace dorvale
