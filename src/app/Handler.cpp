#include "app/Handler.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "app/DirListing.h"
#include "app/Pages.h"
#include "app/Paths.h"
#include "app/RequestLog.h"
#include "app/RequestPath.h"
#include "app/StaticFile.h"
#include "core/Errors.h"
#include "core/RingFileOps.h"
#include "http/Response.h"

namespace dorvale {
namespace {

// Room for a decoded request path and for the file-system path it gives: PATH_MAX each, past
// which the system refuses a path anyway.
constexpr std::size_t pathScratchHalf = 4096;

// The answer to an entry that exists but cannot be read: the error text and the path stay on
// this side.
Reply sendRefusal(const ErrorPages& pages, int errorCode) {
  if (errorCode == EACCES || errorCode == EPERM) {
    return sendForbidden(pages);
  }
  return sendServerError(pages);
}

// The file-system path of the request's target, made in `scratch` (on the stack), or in
// `onHeap` when it is too long for that; nothing when it lies outside the served directory. A
// NUL follows it.
std::optional<std::string_view> servedPathOf(const Settings& settings, const Request& request,
                                             std::span<char> scratch, ResolvedPath& onHeap) {
  std::optional<ResolvedPathView> resolved =
      resolveRequestPathIn(scratch, settings.directory, request.url.path);
  if (!resolved) {
    onHeap = resolveRequestPath(settings.directory, request.url.path);
    resolved = ResolvedPathView{onHeap.path, onHeap.inside};
  }
  if (!resolved->inside) {
    return std::nullopt;
  }
  return resolved->path;
}

// The directory test before the file test, both answered by the one open of `opened`: the
// descriptor is then the one the answer reads. A NUL follows `path`.
Reply answerOpenedPath(const Settings& settings, const ErrorPages& pages, std::string_view path,
                       OpenedPath opened, std::span<char> fileBuffer) {
  // Between the existence test and the read the entry may vanish or refuse us; the client
  // still deserves an answer.
  try {
    switch (opened.kind) {
      case PathKind::Directory:
        return sendDirContents(settings, path, std::move(opened));
      case PathKind::File:
        return sendStaticFile(settings, path, std::move(opened), fileBuffer);
      case PathKind::Missing:
        break;
    }
  } catch (const OSError& error) {
    return sendRefusal(pages, error.errorCode);
  } catch (const Error&) {
    return sendServerError(pages);
  }
  return sendNotFound(pages);
}

}  // namespace

Reply answerRequest(const Settings& settings, const ErrorPages& pages, const Request& request,
                    std::span<char> fileBuffer) {
  if (request.reqMethod != HttpMethod::HttpGet) {
    return sendNotImplemented(pages);
  }
  char scratch[2 * pathScratchHalf];
  ResolvedPath onHeap;
  std::optional<std::string_view> path = servedPathOf(settings, request, scratch, onHeap);
  if (!path) {
    return sendNotFound(pages);
  }
  return answerOpenedPath(settings, pages, *path, openPath(path->data()), fileBuffer);
}

namespace {

// Writes `reply` with `respond`.
Future<void> writeReply(const Request& request, Reply reply) {
  HeaderPair contentType[] = {{"content-type", reply.contentType}};
  std::span<const HeaderPair> headers(contentType, reply.contentType.empty() ? 0 : 1);
  if (reply.file) {
    return respondFile(request, reply.code, headers, std::move(reply.file->file), reply.file->size);
  }
  if (reply.streamed) {
    return respondStreamed(request, reply.code, headers, std::move(reply.streamed->source),
                           reply.streamed->size);
  }
  return respond(request, reply.code, reply.body(), headers);
}

// The whole answer, with every file call made directly. A plain function, not a task: nothing
// here waits.
Future<void> answerDirectly(const Settings& settings, const ErrorPages& pages,
                            const Request& request) {
  // A small file's bytes stay on this stack: the send copies whatever the kernel does not take
  // at once, so they may go when it returns.
  char fileBytes[streamedFileSize];
  return writeReply(request, answerRequest(settings, pages, request, fileBytes));
}

// What copyServedPath found.
enum class CopiedPath : std::uint8_t { Copied, Outside, TooLong };

// servedPathOf, copied to `into` with a NUL after it unless it is outside or too long for it.
CopiedPath copyServedPath(const Settings& settings, const Request& request, std::span<char> into) {
  char scratch[2 * pathScratchHalf];
  ResolvedPath onHeap;
  std::optional<std::string_view> path = servedPathOf(settings, request, scratch, onHeap);
  if (!path) {
    return CopiedPath::Outside;
  }
  if (path->size() >= into.size()) {
    return CopiedPath::TooLong;
  }
  std::memcpy(into.data(), path->data(), path->size());
  into[path->size()] = '\0';
  return CopiedPath::Copied;
}

// What the task that waits on the ring keeps in its frame: the path and a small file's bytes.
struct RingFileWork {
  char path[pathScratchHalf];
  char bytes[streamedFileSize];
};

// The same answer as answerDirectly, with the open, and for a small file the read and the
// close, made through the loop's ring; the tests of what the path names are the same, on the
// same open.
//
// NOTE: every statement that awaits holds no temporary of a class with a destructor: g++ 12
// may move such a temporary bitwise into the frame, and a moved std::string then frees its
// own inline buffer. The answer is started first and awaited by name.
Future<void> answerThroughRing(const Settings& settings, const ErrorPages& pages,
                               const Request& request) {
  RingFileWork work;
  CopiedPath copied = copyServedPath(settings, request, work.path);
  if (copied != CopiedPath::Copied) {
    Future<void> sent = copied == CopiedPath::Outside ? writeReply(request, sendNotFound(pages))
                                                      : answerDirectly(settings, pages, request);
    co_await sent;
    co_return;
  }
  RingOpen opening(work.path);
  int openResult = co_await opening;
  OpenedPath opened = describeOpenedPath(work.path, openResult);
  Reply reply;
  if (readsIntoBuffer(opened, sizeof work.bytes)) {
    RingReadAndClose reading(std::move(opened.fd), std::span<char>(work.bytes, opened.size));
    int count = co_await reading;
    // Fewer bytes than the size when the file shrank since it was opened; a file that grew is
    // read as it was.
    reply = count >= 0
                ? sendFileBytes(settings, work.path, {work.bytes, static_cast<std::size_t>(count)})
                : sendRefusal(pages, -count);
  } else {
    reply = answerOpenedPath(settings, pages, work.path, std::move(opened), work.bytes);
  }
  Future<void> sent = writeReply(request, std::move(reply));
  co_await sent;
}

}  // namespace

Future<void> handleHttpRequest(const Settings& settings, const ErrorPages& pages,
                               const Request& request) {
  printReqInfo(settings, request);
  Ring* ring = getGlobalDispatcher().ring();
  if (ring != nullptr && ring->canStartFileOperation() &&
      request.reqMethod == HttpMethod::HttpGet) {
    return answerThroughRing(settings, pages, request);
  }
  return answerDirectly(settings, pages, request);
}

}  // namespace dorvale
