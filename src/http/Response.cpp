#include "http/Response.h"

#include <charconv>

#include "http/HttpMethod.h"

namespace dorvale {
namespace {

constexpr std::string_view statusLineStart = "HTTP/1.1 ";
constexpr std::string_view lengthName = "Content-Length: ";
constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view closeLine = "Connection: close\r\n";
constexpr std::string_view keepAliveLine = "Connection: keep-alive\r\n";

void appendDecimal(std::string& message, std::size_t number) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  message.append(digits, end);
}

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

// What the handler's answer announces: the decision the reader takes once it is written.
std::string_view announcement(const Request& request) {
  return announcement(request, keepAliveDecision(request.protocol, request.headers));
}

// The body goes out except in answer to HEAD, whose head still gives the body's length.
std::string_view bodyFor(const Request& request, std::string_view content) {
  return request.reqMethod == HttpMethod::HttpHead ? std::string_view() : content;
}

std::size_t headersSize(const HttpHeaders& headers) {
  std::size_t size = 0;
  for (const HttpHeaders::Entry& entry : headers) {
    for (const std::string& value : entry.values) {
      size += entry.name.size() + 2 + value.size() + lineEnd.size();
    }
  }
  return size;
}

void appendStatusLine(std::string& message, HttpCode code) {
  std::string fallbackStatus;
  std::string_view status = knownStatusText(code);
  if (status.empty()) {
    fallbackStatus = statusText(code);
    status = fallbackStatus;
  }
  message += statusLineStart;
  message += status;
  message += lineEnd;
}

// The status line, the table's lines, the length line unless the table has one, the
// Connection line, the empty line: everything an answer writes before a body of
// `contentLength` bytes.
std::string head(HttpCode code, const HttpHeaders* headers, std::size_t contentLength,
                 std::string_view connection) {
  bool ownLength = headers == nullptr || !headers->hasKey("Content-Length");
  std::string message;
  // Sized once: the status line, the length digits and the empty line fit in 96 bytes.
  message.reserve(96 + (headers != nullptr ? headersSize(*headers) : 0) +
                  (ownLength ? lengthName.size() + lineEnd.size() : 0) + connection.size());
  appendStatusLine(message, code);
  if (headers != nullptr) {
    addHeaders(message, *headers);
  }
  if (ownLength) {
    message += lengthName;
    appendDecimal(message, contentLength);
    message += lineEnd;
  }
  message += connection;
  message += lineEnd;
  return message;
}

Future<void> respondWith(const Request& request, HttpCode code, std::string_view content,
                         const HttpHeaders* headers, std::string_view connection,
                         MethodOfRecord method = MethodOfRecord::ThisRequest) {
  // The content goes from where it lies: only what the kernel cannot take at once is copied.
  return request.client->send(
      head(code, headers, content.size(), connection),
      method == MethodOfRecord::Stale ? content : bodyFor(request, content));
}

}  // namespace

Future<void> respond(const Request& request, HttpCode code, std::string_view content) {
  return respondWith(request, code, content, nullptr, announcement(request));
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     const HttpHeaders& headers) {
  return respondWith(request, code, content, &headers, announcement(request));
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     KeepAlive after) {
  return respondWith(request, code, content, nullptr, announcement(request, after));
}

Future<void> respondFile(const Request& request, HttpCode code, const HttpHeaders& headers,
                         OwnedFd file, std::size_t size) {
  std::string message = head(code, &headers, size, announcement(request));
  if (request.reqMethod == HttpMethod::HttpHead) {
    return request.client->send(std::move(message));
  }
  return request.client->sendFile(std::move(message), std::move(file), 0, size);
}

Future<void> respondError(const Request& request, HttpCode code, KeepAlive after,
                          MethodOfRecord method) {
  std::string status = statusText(code);
  return respondWith(request, code, status, nullptr, announcement(request, after), method);
}

Future<void> sendStatus(const AsyncSocketRef& client, std::string_view status) {
  std::string message;
  message.reserve(statusLineStart.size() + status.size() + 2 * lineEnd.size());
  message += statusLineStart;
  message += status;
  message += lineEnd;
  message += lineEnd;
  return client->send(std::move(message));
}

Future<void> sendStatus(const Request& request, std::string_view status, KeepAlive after) {
  std::string_view connection = announcement(request, after);
  std::string message;
  message.reserve(statusLineStart.size() + status.size() + connection.size() + 2 * lineEnd.size());
  message += statusLineStart;
  message += status;
  message += lineEnd;
  message += connection;
  message += lineEnd;
  return request.client->send(std::move(message));
}

void addHeaders(std::string& message, const HttpHeaders& headers) {
  for (const HttpHeaders::Entry& entry : headers) {
    for (const std::string& value : entry.values) {
      message += entry.name;
      message += ": ";
      message += value;
      message += lineEnd;
    }
  }
}

}  // namespace dorvale
