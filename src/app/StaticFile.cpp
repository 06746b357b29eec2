#include "app/StaticFile.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "core/Errors.h"
#include "core/FileOps.h"

namespace dorvale {
namespace {

// Files that report a size of 0 (those of /proc and /sys) are read to their end in blocks of
// this size, but never past unreportedSizeLimit: a file that merely was empty when opened and
// is being written to must not be read without end.
constexpr std::size_t readBlock = 16384;
constexpr std::size_t unreportedSizeLimit = 1024 * 1024;

struct OpenFile {
  OwnedFd file;
  std::size_t size;  // when opened
};

[[noreturn]] void raiseFileError(int errorCode, std::string_view path) {
  raise(newOSError(errorCode, path));
}

// The regular file that `opened` holds. Refuses what cannot be read as a file: the open's own
// error, EISDIR for a directory and EINVAL for anything else that is no regular file. The open
// was non-blocking (openPath), so a pipe without a writer never stops the server.
OpenFile regularFileOf(OpenedPath opened, std::string_view path) {
  if (!opened.fd.valid()) {
    raiseFileError(opened.openError != 0 ? opened.openError : ENOENT, path);
  }
  if (!opened.regular) {
    raiseFileError(opened.kind == PathKind::Directory ? EISDIR : EINVAL, path);
  }
  return OpenFile{std::move(opened.fd), opened.size};
}

}  // namespace

std::string_view extensionOf(std::string_view path) {
  // Back from the end, so that a file answer looks at its last few bytes only.
  for (std::size_t at = path.size(); at-- > 0;) {
    char c = path[at];
    if (c == '/') {
      return {};
    }
    if (c == '.' && at + 1 != path.size() && path[at + 1] != '.') {
      bool beginsComponent = at == 0 || path[at - 1] == '/';
      return beginsComponent ? std::string_view() : path.substr(at);
    }
  }
  return {};
}

std::string_view mimetypeOfFile(const MimeTable& mimes, std::string_view path) {
  std::string_view ext = extensionOf(path);
  if (ext.empty()) {
    ext = ".txt";
  }
  return getMimetype(mimes, ext, "text/plain");  // drops the dot and lower-cases
}

Reply sendStaticFile(const Settings& settings, std::string_view path, OpenedPath file) {
  OpenFile opened = regularFileOf(std::move(file), path);
  // The size fstat gave is the promised length: a file that grows meanwhile is sent as it was,
  // and one that shrinks ends the connection early.
  return Reply{200,
               {},
               {},
               mimetypeOfFile(settings.mimes, path),
               FileBody{std::move(opened.file), opened.size},
               std::nullopt};
}

Future<Reply> sendUnsizedFile(const Settings& settings, std::string_view path, OwnedFd file) {
  std::string content;
  // Each block is read to its end through the file operations: a file of /proc may give less
  // than a block and more after it, so only a read of nothing ends it.
  while (content.size() < unreportedSizeLimit) {
    std::size_t filled = content.size();
    content.resize(filled + std::min(readBlock, unreportedSizeLimit - filled));
    FileRead reading(file, std::span<char>(content).subspan(filled));
    int count = co_await reading;
    if (count < 0) {
      raiseFileError(-count, path);
    }
    content.resize(filled + static_cast<std::size_t>(count));
    if (count == 0) {
      break;
    }
  }
  co_return Reply{200,          std::move(content), {}, mimetypeOfFile(settings.mimes, path),
                  std::nullopt, std::nullopt};
}

bool reportsNoSize(const OpenedPath& file) {
  return file.fd.valid() && file.regular && file.size == 0;
}

bool readsIntoBuffer(const OpenedPath& file, std::size_t bufferSize) {
  return file.regular && file.size != 0 && file.size < streamedFileSize && file.size <= bufferSize;
}

Reply sendFileBytes(const Settings& settings, std::string_view path, std::string_view content) {
  return Reply{200, {}, content, mimetypeOfFile(settings.mimes, path), std::nullopt, std::nullopt};
}

}  // namespace dorvale
