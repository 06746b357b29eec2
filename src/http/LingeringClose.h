#pragma once

// Closing a connection without throwing its last answer away.
//
// close(2) on a socket whose received bytes are unread makes the kernel send a reset instead
// of the end of the stream, and the peer's stack may then drop the answer before the client
// reads it: the 413 of a body too large, or the answer before "Connection: close" when more
// requests were already sent. So the server ends its sending direction first, reads and
// discards what still comes until the peer ends its stream or a bounded time has passed, and
// closes then.

#include <cstdint>

#include "core/AsyncSocket.h"
#include "core/Future.h"

namespace dorvale {

// What may still arrive when the server decides to close.
enum class UnreadInput : std::uint8_t {
  Likely,  // a refused request: the rest of it (a body, a long line) is on its way
  IfAny,   // a finished exchange: only what the peer has already sent beyond it
};

// Closes `client` once the answers sent on it are handed over (call it after the last send
// has completed). With IfAny and nothing received beyond the last request, at once; else
// after the peer ends its stream or 2 s have passed in which it acknowledged nothing more of the
// answers, whichever is first, and 60 s at most; what comes meanwhile is dropped as it arrives.
// Suspends meanwhile. Fails when a receive fails for another reason than a vanished peer; the
// socket is then left for the caller to close.
Future<void> closeAfterAnswer(AsyncSocketRef client, UnreadInput input);

}  // namespace dorvale
