#pragma once

// The answer for a request that names an existing file: its bytes, with the Content-Type its
// extension gives.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/MimeTable.h"
#include "app/Paths.h"
#include "app/Reply.h"
#include "app/Settings.h"

namespace dorvale {

// The pieces of a path: `dir` before the last "/", `name` the rest without the extension.
// `ext` keeps its dot and starts at the last dot of the last component that is neither the
// component's first byte nor the path's last byte, and is not followed by another dot:
// archive.tar.gz has ".gz", a..b ".b", a.b. ".b."; .htaccess and notes. have none.
struct FileParts {
  std::string_view dir;
  std::string_view name;
  std::string_view ext;
};
FileParts splitFile(std::string_view path);

// splitFile(path).ext, found without the rest.
std::string_view extensionOf(std::string_view path);

// The media type of the file at `path` by its extension (ASCII case ignored), "text/plain"
// for no extension or one the table lacks. Refers into `mimes` or to a constant.
std::string_view mimetypeOfFile(const MimeTable& mimes, std::string_view path);

// The content of the regular file at `path`, bytes unchanged, as far as the size it had when
// it was opened: bytes written meanwhile are not read, and a file that shrank gives what is
// left. A file that reports no size (those of /proc) is read to its end, at most 1 MiB of it.
// Raises OSError with the system's error code when the file cannot be opened or read, and
// EISDIR or EINVAL when the path names a directory or anything else that is no regular file
// (a pipe would block the server). The file is closed on every path.
std::string readFile(std::string_view path);

// Files of this size and more are answered from the page cache with sendfile(2) instead of
// being read: memory stays bounded whatever the size, and no byte is copied twice.
inline constexpr std::size_t streamedFileSize = 8 * 1024;

// Code 200, the file's bytes (as `content`) and its Content-Type. Raises as readFile does.
// A file of streamedFileSize bytes or more stays open as the reply's `file` instead, with
// the size it had when it was opened.
Reply sendStaticFile(const Settings& settings, std::string_view path);

// The same answer for `path` as opened by openPath already, so that it is not opened twice.
Reply sendStaticFile(const Settings& settings, std::string_view path, OpenedPath file);

// The same, with a small file's bytes read into `buffer` instead of the heap when they fit
// (readsIntoBuffer): the reply then borrows them, and `buffer` must outlive it.
Reply sendStaticFile(const Settings& settings, std::string_view path, OpenedPath file,
                     std::span<char> buffer);

// Whether sendStaticFile reads `file` into a buffer of `bufferSize` bytes: a regular file whose
// size when opened was at least one byte, less than streamedFileSize and at most `bufferSize`.
bool readsIntoBuffer(const OpenedPath& file, std::size_t bufferSize);

// The answer sendStaticFile gives for the file at `path` once its bytes are in a buffer of the
// caller's: code 200, its Content-Type, `content` borrowed.
Reply sendFileBytes(const Settings& settings, std::string_view path, std::string_view content);

}  // namespace dorvale
