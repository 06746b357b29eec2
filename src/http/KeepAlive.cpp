/*
 * Decides from a request's version and its Connection values whether the connection stays open,
 * testing for an upgrade before the version counts.
 */
#include "http/KeepAlive.h"

#include <string_view>

#include "core/AsciiText.h"

namespace dorvale {

KeepAlive keepAliveDecision(const Protocol& protocol, const HttpHeaders& headers) {
  const HeaderValues* connection = headers.find("connection");
  if (connection == nullptr) {
    // Most requests say nothing: the version alone decides.
    return protocol.major == 1 && protocol.minor == 1 ? KeepAlive::Keep : KeepAlive::Close;
  }
  if (contains(*connection, "upgrade")) {
    return KeepAlive::Upgrade;
  }
  // A stored list may be empty, where front() would be undefined; the empty text then matches
  // neither word, so HTTP/1.1 keeps and HTTP/1.0 closes.
  std::string_view first = !connection->empty() ? std::string_view(connection->front()) : "";
  if (protocol.major == 1 && protocol.minor == 1 && !equalsIgnoreCase(first, "close")) {
    return KeepAlive::Keep;
  }
  if (protocol.major == 1 && protocol.minor == 0 && equalsIgnoreCase(first, "keep-alive")) {
    return KeepAlive::Keep;
  }
  return KeepAlive::Close;
}

}  // namespace dorvale
