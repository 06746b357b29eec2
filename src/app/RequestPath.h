#pragma once

// How a request path becomes a file-system path inside the served directory.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dorvale {

// True when `path`, compared component by component and byte for byte, begins with every
// component of `directory`; the directory itself counts as inside. Both are absolute and
// already normalised; a trailing "/" is no component.
bool isInsideDirectory(std::string_view path, std::string_view directory);

struct ResolvedPath {
  std::string path;
  bool inside = false;  // false: the answer is 404, whatever exists there
};

// Decodes `urlPath` and joins it to `directory`, in `scratch`: the path is a view into it,
// followed by a NUL. Nothing when the decoded or the joined path does not fit in half of it.
// A path that holds a NUL byte names nothing: it never reaches a file-system call, where it
// would cut the path short. `directory` must be normalised as joinPath leaves a path (the
// served directory is): a request path that needs no decoding or normalising is then put
// beside it as it is, without an allocation.
//
// The decoding is one left-to-right pass: "%" with two hexadecimal digits gives that byte, any
// other "%" stays as it is, and "+" gives a blank. A decoded "%" is never decoded again, and
// the result is not checked as UTF-8.
struct ResolvedPathView {
  std::string_view path;
  bool inside = false;
};
std::optional<ResolvedPathView> resolveRequestPathIn(std::span<char> scratch,
                                                     std::string_view directory,
                                                     std::string_view urlPath);

// The same on the heap, for a path of any length; an empty path when it is not inside.
ResolvedPath resolveRequestPath(std::string_view directory, std::string_view urlPath);

}  // namespace dorvale
