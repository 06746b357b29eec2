#pragma once

// File-system path operations of the request side. Paths are byte strings; "/" is the only
// separator, and every other byte (a backslash too) belongs to a name.

#include <string>
#include <string_view>

namespace dorvale {

// `tail` joined below `head` and normalised lexically: runs of "/" count as one, "."
// components are dropped and ".." removes the component before it (one from `head` too).
// Leading separators of `tail` are skipped, so `tail` is always taken relative to `head`. The
// result ends with one "/" when `tail` does (or `tail` is empty and `head` does), otherwise
// with none. An absolute `head` keeps its leading "/", and ".." never climbs above it.
std::string joinPath(std::string_view head, std::string_view tail);

// `path` normalised as by joinPath, then cut at its last separator, ignoring a trailing one:
// "/srv/a/b/" and "/srv/a/b" give "/srv/a"; "/sub" gives "". A path without a separator
// gives "".
std::string parentDir(std::string_view path);

// The last component of `path`: everything after its last "/".
std::string_view extractFilename(std::string_view path);

// Whether `path` names an existing directory, a link to one included. A path the system
// gives no attributes for (missing, access refused, holding a NUL byte) is neither a
// directory nor a file. Neither test raises.
bool dirExists(std::string_view path);

// Whether `path` names something that exists and is no directory, links followed.
bool fileExists(std::string_view path);

}  // namespace dorvale
