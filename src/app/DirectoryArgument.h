#pragma once

// The path work behind a directory argument of the command line: joining it to the directory
// chosen so far, lexical normalisation, and the full path that becomes the served directory.
// Paths are byte strings; "/" is the only separator and a backslash is an ordinary byte.

#include <string>
#include <string_view>

namespace dorvale {

// The process's current directory as getcwd reports it. Raises OSError when it has none.
std::string getCurrentDir();

// True when `path` begins with "/".
bool isAbsolutePath(std::string_view path);

// The candidate for a relative directory argument: `www` joined with `argument`, normalised;
// it ends with "/" only when `argument` does.
std::string joinDirectoryArgument(std::string_view www, std::string_view argument);

// The full path of `path`: made absolute against the current directory, then normalised.
// Lexical only: no symbolic link is resolved and nothing on disk is looked at.
std::string expandFilename(std::string_view path);

}  // namespace dorvale
