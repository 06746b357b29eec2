#pragma once

// Reads for tests of the socket layer, built on what the server itself reads with: receive,
// received and consume.

#include <cstddef>
#include <string>

#include "core/AsyncSocket.h"
#include "core/Future.h"

namespace dorvale {

// `size` bytes, fewer only when the peer goes away first (possibly none).
Future<std::string> receiveBytes(AsyncSocketRef socket, std::size_t size);

// The bytes up to the next LF, without it; "" when the peer goes away first.
Future<std::string> receiveLine(AsyncSocketRef socket);

}  // namespace dorvale
