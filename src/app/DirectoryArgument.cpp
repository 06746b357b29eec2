#include "app/DirectoryArgument.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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

std::string normalizePath(std::string_view path) {
  bool absolute = isAbsolutePath(path);
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      if (!components.empty() && components.back() != "..") {
        components.pop_back();
      } else if (!absolute) {
        // A relative path keeps the ".." that climbs above its start.
        components.push_back(component);
      }
      continue;
    }
    components.push_back(component);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) {
      result += '/';
    }
    result += components[i];
  }
  if (path.ends_with('/') && !result.empty() && !result.ends_with('/')) {
    result += '/';
  }
  return result;
}

std::string joinDirectoryArgument(std::string_view www, std::string_view argument) {
  std::string joined(www);
  joined += '/';
  joined += argument;
  std::string candidate = normalizePath(joined);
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
