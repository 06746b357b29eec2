#pragma once

// Reading the entries of a directory, the handle closed when the enumeration is dropped (also
// when an error leaves the reader).

#include <dirent.h>

#include <memory>
#include <optional>
#include <string_view>

#include "core/OwnedFd.h"

namespace dorvale {

enum class EntryKind { Directory, Other, Missing };

class DirEnumeration {
 public:
  struct Entry {
    std::string_view name;  // valid until the next call of next()
    unsigned char type;     // d_type: DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN, ...
  };

  // Starts the enumeration of a directory open for reading, which it takes over (and closes
  // also when it raises). Raises OSError when the system refuses (ENOTDIR for no directory,
  // ENOMEM, EBADF for an invalid descriptor).
  static DirEnumeration open(OwnedFd directory);

  // The next entry in the system's order, "." and ".." included, or nothing after the last.
  // Raises OSError when the enumeration breaks off.
  std::optional<Entry> next();

  // Starts over: next() gives the entries again from the first, as the directory holds them
  // now.
  void rewind() { ::rewinddir(m_dir.get()); }

  // What the entry names, links followed, as a stat of its path would tell: taken from the
  // entry's type where the file system gives one, else asked of the system relative to the
  // open directory. An entry the system gives no attributes for is Missing.
  EntryKind kindOf(const Entry& entry) const;

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };

  explicit DirEnumeration(DIR* dir) : m_dir(dir) {}

  std::unique_ptr<DIR, Closer> m_dir;
};

}  // namespace dorvale
