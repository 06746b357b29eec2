#include "app/Handler.h"

#include <cerrno>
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

// The directory test before the file test, both answered by one open: the descriptor is then
// the one the answer reads.
Reply answerExistingPath(const Settings& settings, const std::string& path) {
  OpenedPath opened = openPath(path);
  switch (opened.kind) {
    case PathKind::Directory:
      return sendDirContents(settings, path, std::move(opened));
    case PathKind::File:
      return sendStaticFile(settings, path, std::move(opened));
    case PathKind::Missing:
      break;
  }
  return sendNotFound(settings);
}

}  // namespace

Reply answerRequest(const Settings& settings, const Request& request) {
  if (request.reqMethod != HttpMethod::HttpGet) {
    return sendNotImplemented(settings);
  }
  ResolvedPath resolved = resolveRequestPath(settings.directory, request.url.path);
  if (!resolved.inside) {
    return sendNotFound(settings);
  }
  // Between the existence test and the read the entry may vanish or refuse us; the client
  // still deserves an answer, and the error text and the path stay on this side.
  try {
    return answerExistingPath(settings, resolved.path);
  } catch (const OSError& error) {
    if (error.errorCode == EACCES || error.errorCode == EPERM) {
      return sendForbidden(settings);
    }
    return sendServerError(settings);
  } catch (const Error&) {
    return sendServerError(settings);
  }
}

Future<void> handleHttpRequest(const Settings& settings, const Request& request) {
  printReqInfo(settings, request);
  Reply reply = answerRequest(settings, request);
  if (reply.file) {
    co_await respondFile(request, reply.code, reply.headers, std::move(reply.file->file),
                         reply.file->size);
  } else {
    co_await respond(request, reply.code, reply.content, reply.headers);
  }
}

}  // namespace dorvale
