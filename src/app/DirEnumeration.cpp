#include "app/DirEnumeration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/Errors.h"

namespace dorvale {

DirEnumeration DirEnumeration::open(OwnedFd directory) {
  if (!directory.valid()) {
    raise(newOSError(EBADF));
  }
  DIR* dir = ::fdopendir(directory.get());
  if (dir == nullptr) {
    raise(newOSError(errno));  // the descriptor is closed with `directory`
  }
  directory.release();  // closedir closes it now
  return DirEnumeration(dir);
}

std::optional<DirEnumeration::Entry> DirEnumeration::next() {
  // readdir tells the end of the entries from a failure only by errno.
  errno = 0;
  const dirent* entry = ::readdir(m_dir.get());
  if (entry == nullptr) {
    if (errno != 0) {
      raise(newOSError(errno));
    }
    return std::nullopt;
  }
  return Entry{entry->d_name, entry->d_type};
}

EntryKind DirEnumeration::kindOf(const Entry& entry) const {
  switch (entry.type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return EntryKind::Other;
    default:
      break;  // a link, or a file system that gives no types
  }
  struct stat status {};
  // The name views the whole of d_name, so it ends with d_name's NUL.
  if (::fstatat(::dirfd(m_dir.get()), entry.name.data(), &status, 0) != 0) {
    return EntryKind::Missing;
  }
  return S_ISDIR(status.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

}  // namespace dorvale
