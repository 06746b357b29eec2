#pragma once

// What becomes of a connection after an answer, and what the answer's head says about it.
// Pure functions of the request's version and its Connection header.

#include <cstdint>

#include "http/HttpHeaders.h"
#include "http/RequestParse.h"

namespace dorvale {

// After the handler's answer: keep the connection for the next request, or close it.
// "Connection: upgrade" (in any position) closes it too: nothing here takes a connection over.
enum class KeepAlive : std::uint8_t { Keep, Close, Upgrade };

// HTTP/1.1 keeps the connection unless the first Connection value is "close"; HTTP/1.0 keeps
// it only when that first value is "keep-alive"; every other version closes it.
KeepAlive keepAliveDecision(const Protocol& protocol, const HttpHeaders& headers);

// The Connection line an answer carries, last in its head.
enum class ConnectionLine : std::uint8_t { None, Close, KeepAlive };

// What an answer to a request of `protocol` says when the connection then does `after`:
// "close" whenever the server closes it (every status line says HTTP/1.1, whose clients
// otherwise take the connection as kept); "keep-alive" when an HTTP/1.0 connection stays,
// which such a client would not assume; nothing when any other connection stays.
inline ConnectionLine connectionLine(const Protocol& protocol, KeepAlive after) {
  if (after != KeepAlive::Keep) {
    return ConnectionLine::Close;
  }
  if (protocol.major == 1 && protocol.minor == 0) {
    return ConnectionLine::KeepAlive;
  }
  return ConnectionLine::None;
}

}  // namespace dorvale
