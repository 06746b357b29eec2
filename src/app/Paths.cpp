#include "app/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/Errors.h"
#include "core/FileOps.h"

namespace dorvale {
namespace {

// Builds a normalised path component by component in `Text`: a std::string, or a
// BoundedText for the request path.
template <class Text>
class PathBuilder {
 public:
  PathBuilder(Text& path, bool absolute) : m_path(path), m_absolute(absolute) {
    if (absolute) {
      m_path.push_back('/');
    }
  }

  void addComponents(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('/', at);
      if (end == std::string_view::npos) {
        end = text.size();
      }
      if (end > at) {
        addComponent(text.substr(at, end - at));
      }
      at = end + 1;
    }
  }

  // The path, ending with one separator when `trailingSeparator` is set. A relative path
  // without components stays empty, since a lone "/" would make it absolute.
  void finish(bool trailingSeparator) {
    if (trailingSeparator && m_path.size() > base() && m_path.back() != '/') {
      m_path.push_back('/');
    }
  }

 private:
  std::size_t base() const { return m_absolute ? 1 : 0; }

  void addComponent(std::string_view component) {
    if (component == ".") {
      return;
    }
    if (component == ".." && dropLastComponent()) {
      return;
    }
    if (component == ".." && m_absolute) {
      return;  // the root's parent is the root
    }
    if (m_path.size() > base()) {
      m_path.push_back('/');
    }
    m_path.append(component);
  }

  // Removes the last component unless there is none, or it is a ".." that a relative path
  // keeps because nothing was left to remove.
  bool dropLastComponent() {
    if (m_path.size() == base()) {
      return false;
    }
    std::size_t slash = m_path.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (std::string_view(m_path).substr(start) == "..") {
      return false;
    }
    m_path.resize(start > base() ? start - 1 : base());
    return true;
  }

  Text& m_path;
  bool m_absolute;
};

template <class Text>
void buildJoinedPath(Text& path, std::string_view head, std::string_view tail) {
  PathBuilder<Text> builder(path, head.starts_with('/'));
  builder.addComponents(head);
  builder.addComponents(tail);
  builder.finish(tail.empty() ? head.ends_with('/') : tail.ends_with('/'));
}

PathKind pathKindAt(int directory, const char* path) {
  struct stat status {};
  if (::fstatat(directory, path, &status, 0) != 0) {
    return PathKind::Missing;
  }
  return S_ISDIR(status.st_mode) ? PathKind::Directory : PathKind::File;
}

PathKind pathKind(std::string_view path) {
  // The system reads the path up to its first NUL, so a path holding one names nothing.
  if (path.find('\0') != std::string_view::npos) {
    return PathKind::Missing;
  }
  return pathKindAt(AT_FDCWD, std::string(path).c_str());
}

// Whether an open refused with `code` says that the path names nothing, as a stat would.
bool namesNothing(int code) {
  return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP;
}

}  // namespace

std::string joinPath(std::string_view head, std::string_view tail) {
  std::string path;
  path.reserve(head.size() + tail.size() + 1);
  buildJoinedPath(path, head, tail);
  return path;
}

void joinPathInto(BoundedText& path, std::string_view head, std::string_view tail) {
  buildJoinedPath(path, head, tail);
}

std::string normalizePath(std::string_view path) {
  return joinPath(path, "");
}

std::string parentDir(std::string_view path) {
  std::string normal = normalizePath(path);
  std::string_view view = normal;
  if (view.size() > 1 && view.ends_with('/')) {
    view.remove_suffix(1);
  }
  std::size_t slash = view.rfind('/');
  if (slash == std::string_view::npos) {
    return {};
  }
  return std::string(view.substr(0, slash));
}

std::string_view extractFilename(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool dirExists(std::string_view path) {
  return pathKind(path) == PathKind::Directory;
}

OpenedPath openPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return OpenedPath{};
  }
  return openPath(path.c_str());
}

OpenedPath openPath(const char* path) {
  return describeOpenedPath(AT_FDCWD, path, openForReading(AT_FDCWD, path));
}

OpenedPath describeOpenedPath(int directory, const char* path, int openResult) {
  FetchedFile fetched;
  fetched.opened = openResult;
  if (openResult >= 0) {
    struct stat status {};
    fetched.takeStatus(::fstat(openResult, &status) == 0 ? 0 : -errno, status);
  }
  return describeFetchedPath(directory, path, fetched);
}

OpenedPath describeFetchedPath(int directory, const char* path, const FetchedFile& fetched) {
  OpenedPath opened;
  if (fetched.opened < 0) {
    opened.openError = -fetched.opened;
    opened.kind = namesNothing(opened.openError) ? PathKind::Missing : pathKindAt(directory, path);
    return opened;
  }
  opened.fd = OwnedFd(fetched.opened);
  if (fetched.statusError != 0) {
    opened.openError = fetched.statusError;
    opened.fd.reset();
    opened.kind = pathKindAt(directory, path);
    return opened;
  }
  opened.kind = S_ISDIR(fetched.mode) ? PathKind::Directory : PathKind::File;
  opened.regular = S_ISREG(fetched.mode);
  opened.size = fetched.size;
  return opened;
}

std::shared_ptr<const OwnedFd> openDirectoryHandle(const std::string& directory) {
  OwnedFd handle(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) {
    raise(newOSError(errno, directory));
  }
  return std::make_shared<const OwnedFd>(std::move(handle));
}

std::string_view pathBelow(std::string_view path, std::string_view directory) {
  std::size_t prefix = directory.size();
  if (directory.ends_with('/')) {
    --prefix;  // "/" itself, or a directory named with a trailing separator
  }
  std::string_view below = path.substr(std::min(prefix, path.size()));
  while (below.starts_with('/')) {
    below.remove_prefix(1);
  }
  return below.empty() ? std::string_view(".") : below;
}

}  // namespace dorvale
