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
#include "core/Future.h"
#include "core/OwnedFd.h"

namespace dorvale {

// The extension of the last component of `path`, with its dot: it starts at the last dot of
// that component that is neither the component's first byte nor the path's last byte, and is
// not followed by another dot. archive.tar.gz has ".gz", a..b ".b", a.b. ".b."; .htaccess and
// notes. have none.
std::string_view extensionOf(std::string_view path);

// The media type of the file at `path` by its extension (ASCII case ignored), "text/plain"
// for no extension or one the table lacks. Refers into `mimes` or to a constant.
std::string_view mimetypeOfFile(const MimeTable& mimes, std::string_view path);

// Files of this size and more are answered from the page cache with sendfile(2) instead of
// being read: memory stays bounded whatever the size, and no byte is copied twice.
inline constexpr std::size_t streamedFileSize = 8 * 1024;

// Code 200, the body of `file` (as opened by openPath for `path`) left in the file, as the
// reply's `file` with the size it had when it was opened, and the Content-Type of `path`: the
// answer for a file of streamedFileSize bytes or more. A smaller one is read into the handler's
// room instead (readsIntoBuffer, sendFileBytes), and one that reports no size goes to
// sendUnsizedFile (reportsNoSize). Raises OSError with the system's error code when the file
// could not be opened, and EISDIR or EINVAL when `file` is a directory or anything else that
// is no regular file (a pipe would block the server). The file is closed on every error.
Reply sendStaticFile(const Settings& settings, std::string_view path, OpenedPath file);

// Whether `file` is a regular file that reported a size of 0 when it was opened (those of /proc
// and /sys, or one that was empty then), which sendUnsizedFile answers.
bool reportsNoSize(const OpenedPath& file);

// Code 200, the bytes of such a file read to its end through the file operations (FileRead,
// each block awaited), at most 1 MiB of it, and the Content-Type of `path`. Fails with OSError
// of the system's error code when a read is refused. `settings` and `path` must stay until it
// completes.
Future<Reply> sendUnsizedFile(const Settings& settings, std::string_view path, OwnedFd file);

// Whether sendStaticFile reads `file` into a buffer of `bufferSize` bytes: a regular file whose
// size when opened was at least one byte, less than streamedFileSize and at most `bufferSize`.
bool readsIntoBuffer(const OpenedPath& file, std::size_t bufferSize);

// The answer sendStaticFile gives for the file at `path` once its bytes are in a buffer of the
// caller's: code 200, its Content-Type, `content` borrowed.
Reply sendFileBytes(const Settings& settings, std::string_view path, std::string_view content);

}  // namespace dorvale
