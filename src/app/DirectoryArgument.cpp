/*
 * Turns directory arguments into normalised paths. expandFilename anchors a relative path at the
 * current directory through joinDirectoryArgument, which can also join to any other base.
 */
#include "app/DirectoryArgument.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/Paths.h"
#include "core/Errors.h"

namespace dorvale {

std::string getCurrentDir() {
  // getcwd with a null buffer allocates as much as the path needs (a glibc extension).
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) {
    raise(newOSError(errno));
  }
  std::string result(path);
  ::free(path);
  return result;
}

bool isAbsolutePath(std::string_view path) {
  return path.starts_with('/');
}

std::string joinDirectoryArgument(std::string_view www, std::string_view argument) {
  std::string joined(www);
  joined += '/';
  joined += argument;
  std::string candidate = normalizePath(joined);
  // A slash left at the end by normalizePath is dropped unless the argument itself ended with one;
  // the size test keeps "/" from becoming empty.
  if (!argument.ends_with('/') && candidate.size() > 1 && candidate.ends_with('/')) {
    candidate.pop_back();
  }
  return candidate;
}

std::string expandFilename(std::string_view path) {
  if (isAbsolutePath(path)) {
    return normalizePath(path);
  }
  return joinDirectoryArgument(getCurrentDir(), path);
}

}  // namespace dorvale
