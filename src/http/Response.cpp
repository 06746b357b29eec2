#include "http/Response.h"

#include <charconv>

namespace dorvale {
namespace {

constexpr std::string_view statusLineStart = "HTTP/1.1 ";
constexpr std::string_view lengthName = "Content-Length: ";
constexpr std::string_view lineEnd = "\r\n";

void appendDecimal(std::string& message, std::size_t number) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  message.append(digits, end);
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

// The status line, the table's lines, the length line unless the table has one, the empty
// line: everything an answer writes before a body of `contentLength` bytes.
void appendHead(std::string& message, HttpCode code, const HttpHeaders* headers,
                std::size_t contentLength, std::size_t bodyRoom) {
  std::string fallbackStatus;
  std::string_view status = knownStatusText(code);
  if (status.empty()) {
    fallbackStatus = statusText(code);
    status = fallbackStatus;
  }
  bool ownLength = headers == nullptr || !headers->hasKey("Content-Length");

  // Sized once, so that a body appended after the head never moves the buffer.
  message.reserve(message.size() + statusLineStart.size() + status.size() + lineEnd.size() +
                  (headers != nullptr ? headersSize(*headers) : 0) +
                  (ownLength ? lengthName.size() + 20 + lineEnd.size() : 0) + lineEnd.size() +
                  bodyRoom);
  message += statusLineStart;
  message += status;
  message += lineEnd;
  if (headers != nullptr) {
    addHeaders(message, *headers);
  }
  if (ownLength) {
    message += lengthName;
    appendDecimal(message, contentLength);
    message += lineEnd;
  }
  message += lineEnd;
}

Future<void> respondWith(const Request& request, HttpCode code, std::string_view content,
                         const HttpHeaders* headers) {
  // The content goes from where it lies: only what the kernel cannot take at once is copied.
  std::string head;
  appendHead(head, code, headers, content.size(), 0);
  return request.client->send(head, content);
}

}  // namespace

Future<void> respond(const Request& request, HttpCode code, std::string_view content) {
  return respondWith(request, code, content, nullptr);
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     const HttpHeaders& headers) {
  return respondWith(request, code, content, &headers);
}

Future<void> respondFile(const Request& request, HttpCode code, const HttpHeaders& headers,
                         OwnedFd file, std::size_t size) {
  std::string head;
  appendHead(head, code, &headers, size, 0);
  return request.client->sendFile(std::move(head), std::move(file), 0, size);
}

Future<void> respondError(const Request& request, HttpCode code) {
  std::string status = statusText(code);
  std::string message;
  message.reserve(64 + 2 * status.size());
  message += statusLineStart;
  message += status;
  message += lineEnd;
  message += lengthName;
  appendDecimal(message, status.size());
  message += lineEnd;
  message += lineEnd;
  message += status;
  return request.client->send(std::move(message));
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
