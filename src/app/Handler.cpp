#include "app/Handler.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "app/DirListing.h"
#include "app/Pages.h"
#include "app/Paths.h"
#include "app/RequestLog.h"
#include "app/RequestPath.h"
#include "app/StaticFile.h"
#include "core/Errors.h"
#include "http/Response.h"

namespace dorvale {
namespace {

// Room for a decoded request path and for the file-system path it gives: PATH_MAX each, past
// which the system refuses a path anyway.
constexpr std::size_t pathScratchHalf = 4096;

// The directory test before the file test, both answered by one open: the descriptor is then
// the one the answer reads. A NUL follows `path`.
Reply answerExistingPath(const Settings& settings, const ErrorPages& pages, std::string_view path,
                         std::span<char> fileBuffer) {
  OpenedPath opened = openPath(path.data());
  switch (opened.kind) {
    case PathKind::Directory:
      return sendDirContents(settings, path, std::move(opened));
    case PathKind::File:
      return sendStaticFile(settings, path, std::move(opened), fileBuffer);
    case PathKind::Missing:
      break;
  }
  return sendNotFound(pages);
}

}  // namespace

Reply answerRequest(const Settings& settings, const ErrorPages& pages, const Request& request,
                    std::span<char> fileBuffer) {
  if (request.reqMethod != HttpMethod::HttpGet) {
    return sendNotImplemented(pages);
  }
  // The path is made on the stack; only one too long for it is made on the heap.
  char scratch[2 * pathScratchHalf];
  ResolvedPath onHeap;
  std::optional<ResolvedPathView> resolved =
      resolveRequestPathIn(scratch, settings.directory, request.url.path);
  if (!resolved) {
    onHeap = resolveRequestPath(settings.directory, request.url.path);
    resolved = ResolvedPathView{onHeap.path, onHeap.inside};
  }
  if (!resolved->inside) {
    return sendNotFound(pages);
  }
  // Between the existence test and the read the entry may vanish or refuse us; the client
  // still deserves an answer, and the error text and the path stay on this side.
  try {
    return answerExistingPath(settings, pages, resolved->path, fileBuffer);
  } catch (const OSError& error) {
    if (error.errorCode == EACCES || error.errorCode == EPERM) {
      return sendForbidden(pages);
    }
    return sendServerError(pages);
  } catch (const Error&) {
    return sendServerError(pages);
  }
}

// A plain function, not a task: nothing here waits, so a coroutine frame would only cost an
// allocation per request.
Future<void> handleHttpRequest(const Settings& settings, const ErrorPages& pages,
                               const Request& request) {
  printReqInfo(settings, request);
  // A small file's bytes stay on this stack: the send copies whatever the kernel does not take
  // at once, so they may go when it returns.
  char fileBytes[streamedFileSize];
  Reply reply = answerRequest(settings, pages, request, fileBytes);
  HeaderPair contentType[] = {{"content-type", reply.contentType}};
  std::span<const HeaderPair> headers(contentType, reply.contentType.empty() ? 0 : 1);
  if (reply.file) {
    return respondFile(request, reply.code, headers, std::move(reply.file->file), reply.file->size);
  }
  return respond(request, reply.code, reply.body(), headers);
}

}  // namespace dorvale
