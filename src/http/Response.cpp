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

Future<void> respondWith(const Request& request, HttpCode code, std::string_view content,
                         const HttpHeaders* headers) {
  std::string fallbackStatus;
  std::string_view status = knownStatusText(code);
  if (status.empty()) {
    fallbackStatus = statusText(code);
    status = fallbackStatus;
  }
  bool ownLength = headers == nullptr || !headers->hasKey("Content-Length");

  // Sized once, so that the content is copied once and the buffer never moves.
  std::string message;
  message.reserve(statusLineStart.size() + status.size() + lineEnd.size() +
                  (headers != nullptr ? headersSize(*headers) : 0) +
                  (ownLength ? lengthName.size() + 20 + lineEnd.size() : 0) + lineEnd.size() +
                  content.size());
  message += statusLineStart;
  message += status;
  message += lineEnd;
  if (headers != nullptr) {
    addHeaders(message, *headers);
  }
  if (ownLength) {
    message += lengthName;
    appendDecimal(message, content.size());
    message += lineEnd;
  }
  message += lineEnd;
  message += content;
  return request.client->send(std::move(message));
}

}  // namespace

Future<void> respond(const Request& request, HttpCode code, std::string_view content) {
  return respondWith(request, code, content, nullptr);
}

Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     const HttpHeaders& headers) {
  return respondWith(request, code, content, &headers);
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
