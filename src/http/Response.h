#pragma once

// The three answer forms on the wire. Each builds its head in one buffer (on the stack for an
// ordinary head, so that an answer allocates nothing for it) and hands it with its
// content to one send; the Future completes when the last byte is handed to the kernel. A peer that
// has gone away is no failure (the answer is lost); any other send error fails the Future.
// Every status line says HTTP/1.1. The only lines added to the head are Content-Length and,
// last, the Connection line that announces what the server does with the connection after
// this answer (connectionLine). An answer to HEAD is its head alone: no client reads a body
// after it, so one sent would be taken as the start of the next answer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/AsyncSocket.h"
#include "core/Future.h"
#include "core/RawSocket.h"
#include "http/BodySource.h"
#include "http/HttpCode.h"
#include "http/HttpHeaders.h"
#include "http/KeepAlive.h"
#include "http/Request.h"

namespace dorvale {

// "HTTP/1.1 <statusText(code)>", the header lines of `headers`, "Content-Length: <size>"
// unless `headers` has that name (its value then goes out unchecked), the Connection line for
// the request's `keepAlive`, an empty line, then `content` (not for HEAD), as one send of head
// and content (AsyncSocket::send says when the socket copies them). The caller may drop
// `content` when this returns.
Future<void> respond(const Request& request, HttpCode code, std::string_view content);
// The same with the header lines of `headers` (names written as given).
Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     std::span<const HeaderPair> headers);

// The same for an answer of the request reader's own, after which the connection does
// `after` whatever the request asked for.
Future<void> respond(const Request& request, HttpCode code, std::string_view content,
                     KeepAlive after);

// The answer respond would write for content of `size` bytes, with the first `size` bytes of
// `file` (open for reading, at any offset) as that content: the same head, then the file's
// bytes straight from the page cache with sendfile(2), so that no file is ever held in memory.
// `file` is closed when the send ends (for HEAD, at once: only the head goes). Fails when the file
// ends before `size` bytes: the peer then holds a shorter body than the head promised, and the
// caller must close the connection.
Future<void> respondFile(const Request& request, HttpCode code, std::span<const HeaderPair> headers,
                         OwnedFd file, std::size_t size);

// The answer respond would write for content of `size` bytes, with `body` making that
// content piece by piece (about streamPieceSize bytes each) as the peer takes it, so that an
// answer waiting for a slow reader holds one piece, not the whole of it; between two pieces
// the loop serves the other sockets that are ready, however fast this peer reads. Fails, with no
// more bytes sent, when the body ends before `size` bytes or would run past them (what it shows
// changed since its size was taken): the peer then holds a shorter body than the head
// promised, and the caller must close the connection. A peer found gone ends the answer
// without error, and no more of the body is made. For HEAD only the head goes.
inline constexpr std::size_t streamPieceSize = 64 * 1024;
Future<void> respondStreamed(const Request& request, HttpCode code,
                             std::span<const HeaderPair> headers, std::unique_ptr<BodySource> body,
                             std::size_t size);

// Whether `reqMethod` is the method of the request being answered. Not so for a request line
// refused before its method was taken (too long, or a method that is none of the nine): the
// record still holds the previous request's, and the answer carries its body whatever that was.
enum class MethodOfRecord : std::uint8_t { ThisRequest, Stale };

// The error answer: the status text is also the body ("400 Bad Request"); the connection
// then does `after`.
Future<void> respondError(const Request& request, HttpCode code, KeepAlive after,
                          MethodOfRecord method = MethodOfRecord::ThisRequest);

// A status line and an empty line, nothing else: "HTTP/1.1 100 Continue\r\n\r\n". For the
// interim answers, after which the request goes on and its own answer follows.
Future<void> sendStatus(const AsyncSocketRef& client, std::string_view status);

// A status line, the Connection line for `after`, an empty line: a final answer without body.
Future<void> sendStatus(const Request& request, std::string_view status, KeepAlive after);

}  // namespace dorvale
