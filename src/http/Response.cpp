#include "http/Response.h"

#include <array>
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
// What ends a head: the Connection line, if any, and the empty line.
constexpr std::string_view plainEnding = lineEnd;
constexpr std::string_view closeEnding = "Connection: close\r\n\r\n";
constexpr std::string_view keepAliveEnding = "Connection: keep-alive\r\n\r\n";

std::string_view endingOf(ConnectionLine line) {
  switch (line) {
    case ConnectionLine::Close:
      return closeEnding;
    case ConnectionLine::KeepAlive:
      return keepAliveEnding;
    case ConnectionLine::None:
      break;
  }
  return plainEnding;
}

// The end of the head of an answer to `request`, after which the connection does `after`.
std::string_view announcement(const Request& request, KeepAlive after) {
  return endingOf(connectionLine(request.protocol, after));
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

// Copies `text` to `out`; the end of the copy. The pieces of a head are a few bytes each: up to
// 32 go as two fixed-size moves, which the compiler makes plain loads and stores, rather than a
// call to memcpy per piece. The head is written through a local cursor, never a member, so that
// no store of a byte makes the compiler load the cursor again.
[[gnu::always_inline]] inline char* put(char* out, std::string_view text) {
  const char* from = text.data();
  std::size_t size = text.size();
  if (size > 32) {
    std::memcpy(out, from, size);
  } else if (size >= 16) {
    std::memcpy(out, from, 16);
    std::memcpy(out + size - 16, from + size - 16, 16);
  } else if (size >= 8) {
    std::memcpy(out, from, 8);
    std::memcpy(out + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, from, 4);
    std::memcpy(out + size - 4, from + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) {  // an empty view may have no data at all
      out[i] = from[i];
    }
  }
  return out + size;
}

// Longest decimal of a std::size_t.
constexpr std::size_t maxDigits = 20;

[[gnu::always_inline]] inline char* putDecimal(char* out, std::size_t number) {
  return std::to_chars(out, out + maxDigits, number).ptr;
}

// A status line: a whole one from the table of known codes (`text` alone), or "HTTP/1.1 ", a
// status text and CR LF.
struct StatusLine {
  std::string_view start;
  std::string_view text;
  std::string_view end;

  std::size_t size() const { return start.size() + text.size() + end.size(); }
  [[gnu::always_inline]] char* writeTo(char* out) const {
    out = put(out, start);
    if (!end.empty()) {  // a line made here, whatever its text
      out = put(put(out, text), end);
    }
    return out;
  }
};

StatusLine statusLineOf(std::string_view status) {
  return {statusLineStart, status, lineEnd};
}

// Room for the digits of a code that has no reason phrase.
using CodeDigits = std::array<char, 12>;

StatusLine statusLineOf(HttpCode code, CodeDigits& digits) {
  std::string_view line = knownStatusLine(code);
  if (!line.empty()) {
    return {line, {}, {}};
  }
  char* end = std::to_chars(digits.data(), digits.data() + digits.size(), code).ptr;
  return statusLineOf(
      std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

// The status line, the header lines, the length line unless the headers have one (none for
// a status-only answer) and the `ending` (the Connection line and the empty line): everything
// an answer writes before a body of `length` bytes; handed to `send` as one text, built on
// the stack for the few lines of a usual answer and on the heap only for a long one. The
// send copies what the kernel does not take at once, so the head may go as soon as the send
// returns: an answer allocates nothing for it.
template <class Send>
auto withHead(const StatusLine& status, HeaderLines headers, std::optional<std::size_t> length,
              std::string_view ending, Send send) {
  bool ownLength = length && !hasName(headers, "Content-Length");
  std::size_t capacity = status.size() + sizeOf(headers) +
                         (ownLength ? lengthName.size() + maxDigits + lineEnd.size() : 0) +
                         ending.size();
  char room[512];
  std::string spilled;
  char* begin = room;
  if (capacity > sizeof room) {
    spilled.resize(capacity);
    begin = spilled.data();
  }
  char* out = status.writeTo(begin);
  for (const HeaderPair& pair : headers) {
    out = put(put(put(put(out, pair.name), ": "), pair.value), lineEnd);
  }
  if (ownLength) {
    out = put(out, lengthName);
    out = putDecimal(out, *length);
    out = put(out, lineEnd);
  }
  out = put(out, ending);
  return send(std::string_view(begin, static_cast<std::size_t>(out - begin)));
}

template <class Send>
auto withHead(HttpCode code, HeaderLines headers, std::size_t contentLength,
              std::string_view ending, Send send) {
  CodeDigits digits;
  return withHead(statusLineOf(code, digits), headers, contentLength, ending, send);
}

// A status line and the `ending`: the Connection line (if any) and an empty line.
Future<void> sendStatusHead(const AsyncSocketRef& client, std::string_view status,
                            std::string_view ending) {
  return withHead(statusLineOf(status), {}, std::nullopt, ending,
                  [&](std::string_view head) { return client->send(head, {}); });
}

Future<void> respondWith(const Request& request, HttpCode code, std::string_view content,
                         HeaderLines headers, std::string_view ending,
                         MethodOfRecord method = MethodOfRecord::ThisRequest) {
  // The content goes with the head in one send, which copies what it has to keep.
  std::string_view body = method == MethodOfRecord::Stale ? content : bodyFor(request, content);
  return withHead(code, headers, content.size(), ending,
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
  std::string_view status = knownStatusText(code);
  if (status.empty()) {
    fallback = statusText(code);
    status = fallback;
  }
  return respondWith(request, code, status, {}, announcement(request, after), method);
}

Future<void> sendStatus(const AsyncSocketRef& client, std::string_view status) {
  return sendStatusHead(client, status, plainEnding);
}

Future<void> sendStatus(const Request& request, std::string_view status, KeepAlive after) {
  return sendStatusHead(request.client, status, announcement(request, after));
}

}  // namespace dorvale
