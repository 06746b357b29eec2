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
#include "core/FileOps.h"
#include "http/Response.h"

namespace dorvale {
namespace {

// Room in the answering task's frame for a decoded request path and for the file-system path
// it gives: enough for the paths that requests name, so that the frame stays small; a longer
// one is made on the heap (servedPathOf).
constexpr std::size_t pathScratchHalf = 256;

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

// The answer for a file, or for nothing, by the one open of `opened`: the descriptor is then
// the one the answer reads. A NUL follows `path`.
Reply answerOpenedFile(const Settings& settings, const ErrorPages& pages, std::string_view path,
                       OpenedPath opened) {
  if (opened.kind == PathKind::Missing) {
    return sendNotFound(pages);
  }
  // Between the existence test and the read the entry may vanish or refuse us; the client
  // still deserves an answer. Any other error is a defect, which the connection reports.
  try {
    return sendStaticFile(settings, path, std::move(opened));
  } catch (const OSError& error) {
    return sendRefusal(pages, error.errorCode);
  }
}

// The answer for a file that reported no size: refused as answerOpenedFile refuses, when a
// read of it is.
Future<Reply> answerUnsizedFile(const Settings& settings, const ErrorPages& pages,
                                std::string_view path, OwnedFd file) {
  try {
    Future<Reply> answer = sendUnsizedFile(settings, path, std::move(file));
    co_return co_await std::move(answer);
  } catch (const OSError& error) {
    co_return sendRefusal(pages, error.errorCode);
  }
}

// The answer for a directory: its index file or its listing, made while the loop serves
// others, or the page for a failure to read it.
Future<Reply> answerDirectory(const Settings& settings, const ErrorPages& pages,
                              std::string_view path, OpenedPath opened) {
  Future<Reply> listing = sendDirContents(settings, path, std::move(opened));
  try {
    co_return co_await std::move(listing);
  } catch (const OSError& error) {
    co_return sendRefusal(pages, error.errorCode);
  }
}

// The answer for a small file read into `bytes`: `count` of them, fewer when the file shrank
// since it was opened (one that grew is read as it was), or the negated errno of the read.
Reply answerFileBytes(const Settings& settings, const ErrorPages& pages, std::string_view path,
                      const char* bytes, int count) {
  return count >= 0 ? sendFileBytes(settings, path, {bytes, static_cast<std::size_t>(count)})
                    : sendRefusal(pages, -count);
}

// What a request names: its file-system path (a NUL after it) and the same relative to the
// served directory.
struct EntryAt {
  std::string_view path;
  int served;
  const char* below;
};

// The answer for what FileFetch left of the entry: the entry as it found it, or opened again
// where the ring's chain closed what it did not read. A small file is read into `room`.
Future<Reply> answerEntry(const Settings& settings, const ErrorPages& pages, EntryAt entry,
                          FetchedFile fetched, std::span<char> room) {
  OpenedPath opened;
  if (fetched.closed && fetched.opened >= 0) {
    FileOpen opening(entry.served, entry.below);
    int openResult = co_await opening;
    opened = describeOpenedPath(entry.served, entry.below, openResult);
  } else {
    opened = describeFetchedPath(entry.served, entry.below, fetched);
  }
  if (readsIntoBuffer(opened, room.size())) {
    FileReadAndClose reading(std::move(opened.fd), room.first(opened.size));
    int count = co_await reading;
    co_return answerFileBytes(settings, pages, entry.path, room.data(), count);
  }
  if (reportsNoSize(opened)) {
    Future<Reply> answer = answerUnsizedFile(settings, pages, entry.path, std::move(opened.fd));
    co_return co_await std::move(answer);
  }
  if (opened.kind == PathKind::Directory) {
    Future<Reply> answer = answerDirectory(settings, pages, entry.path, std::move(opened));
    co_return co_await std::move(answer);
  }
  co_return answerOpenedFile(settings, pages, entry.path, std::move(opened));
}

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

// What the answering task keeps in its frame while it waits: room for the path, and a small
// file's bytes, which the reply borrows until it is sent.
struct AnswerRoom {
  char path[2 * pathScratchHalf];
  char bytes[streamedFileSize];
};

}  // namespace

// The open, the status and for a small file the read and the close are one FileFetch: through
// the ring where the loop has one, made directly otherwise. The tests of what the path names
// are made on the one open.
//
// NOTE: every statement that awaits holds no temporary of a class with a destructor: g++ 12
// may move such a temporary bitwise into the frame, and a moved std::string then frees its
// own inline buffer. The answer is started first and awaited by name.
Future<void> handleHttpRequest(const Settings& settings, const ErrorPages& pages,
                               const Request& request) {
  printReqInfo(settings, request);
  AnswerRoom room;
  ResolvedPath onHeap;
  std::optional<std::string_view> path;
  if (request.reqMethod == HttpMethod::HttpGet) {
    path = servedPathOf(settings, request, room.path, onHeap);
  }
  Reply reply;
  if (request.reqMethod != HttpMethod::HttpGet) {
    reply = sendNotImplemented(pages);
  } else if (!path) {
    reply = sendNotFound(pages);
  } else {
    const int served = settings.directoryHandle->get();
    const char* below = pathBelow(*path, settings.directory).data();
    // A byte short of streamedFileSize, from which on a file is sent from the page cache.
    FileFetch fetching(served, below, std::span<char>(room.bytes, streamedFileSize - 1));
    FetchedFile fetched = co_await fetching;
    if (fetched.wasRead) {
      reply = answerFileBytes(settings, pages, *path, room.bytes, fetched.read);
    } else {
      Future<Reply> answer =
          answerEntry(settings, pages, EntryAt{*path, served, below}, fetched, room.bytes);
      reply = co_await std::move(answer);
    }
  }
  Future<void> sent = writeReply(request, std::move(reply));
  co_await sent;
}

}  // namespace dorvale
