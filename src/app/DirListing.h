#pragma once

// The answer for a request that names a directory: its index file, or a page listing its
// entries as links, with a link to the parent below the top of the served tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Paths.h"
#include "app/Reply.h"
#include "app/Settings.h"
#include "core/Future.h"

namespace dorvale {

// For the directory at `path`, as opened by openPath: the first entry named exactly
// index.html or index.htm answered as a file, or else the listing page "Index of <URL path>"
// with an empty header table. `path` begins with Settings.directory; the task keeps `settings`
// and `path`, which must outlive it, and suspends between two pieces of a large page (after
// 64 KiB each) so that the loop serves other connections meanwhile.
// Fails with OSError when the directory could not be opened (EACCES or EPERM for one whose
// entries may not be read; ENOENT or ENOTDIR for one that has vanished or been replaced by a
// file since the handler's test; EMFILE, ENFILE, ENOMEM...), when the enumeration breaks off,
// or when the index file cannot be read (an index entry that is a directory raises EISDIR);
// the directory is closed first. A page too large to be held while a slow client reads it
// comes as `streamed`: counted here, made again from the still open directory as it goes out.
// Its source raises OSError when the enumeration breaks off then, and the answer stops short of
// its length when the directory has changed meanwhile.
Future<Reply> sendDirContents(const Settings& settings, std::string_view path,
                              OpenedPath directory);

// What a path given to relativePath names: a file's URL path ends with its name, a
// directory's (or nothing's) with a "/".
enum class PathNames : std::uint8_t { File, DirectoryOrNothing };

// The URL path of `path`, which begins with `root`: the bytes after `root`, with a "/" in
// front, and a "/" at the end unless `names` says File. With `root` "/" the path is returned
// as it stands. Not percent-encoded; nothing on disk is looked at.
std::string relativePath(std::string_view path, std::string_view root, PathNames names);

// The URL path of the parent directory of `path`: relativePath of parentDir(path), or "/" for
// nothing.
std::string relativeParent(std::string_view path, std::string_view root);

}  // namespace dorvale
