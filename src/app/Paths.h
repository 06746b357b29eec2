#pragma once

// File-system path operations: lexical joining and normalisation, for the served directory of
// the command line and for request paths alike, and the tests of what a path names. Paths are
// byte strings; "/" is the only separator, and every other byte (a backslash too) belongs to a
// name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/FileOps.h"
#include "core/OwnedFd.h"

namespace dorvale {

// `tail` joined below `head` and normalised lexically: runs of "/" count as one, "."
// components are dropped and ".." removes the component before it (one from `head` too).
// Leading separators of `tail` are skipped, so `tail` is always taken relative to `head`. The
// result ends with one "/" when `tail` does (or `tail` is empty and `head` does), otherwise
// with none. An absolute `head` keeps its leading "/", and ".." never climbs above it.
std::string joinPath(std::string_view head, std::string_view tail);

// Text in storage that the caller owns (a stack array), so that a path built for every request
// costs no allocation. Text that would not fit with a NUL after it is refused and marks the
// text overflowed: the caller then builds it on the heap instead. A NUL always follows the
// bytes, so that view().data() can go to a system call.
class BoundedText {
 public:
  // `storage` holds at least one byte.
  explicit BoundedText(std::span<char> storage) : m_storage(storage) { m_storage[0] = '\0'; }

  bool overflowed() const { return m_overflowed; }
  std::size_t size() const { return m_size; }
  char back() const { return m_storage[m_size - 1]; }
  std::string_view view() const { return {m_storage.data(), m_size}; }
  operator std::string_view() const { return view(); }
  std::size_t rfind(char c) const { return view().rfind(c); }

  void push_back(char c) { append(std::string_view(&c, 1)); }
  void append(std::string_view text) {
    if (text.size() >= m_storage.size() - m_size) {
      m_overflowed = true;
      return;
    }
    text.copy(m_storage.data() + m_size, text.size());
    m_size += text.size();
    m_storage[m_size] = '\0';
  }
  // Only shortens.
  void resize(std::size_t size) {
    m_size = std::min(size, m_size);
    m_storage[m_size] = '\0';
  }

 private:
  std::span<char> m_storage;
  std::size_t m_size = 0;
  bool m_overflowed = false;
};

// joinPath into `path`, which the caller has made empty; see its overflowed() for whether the
// result fits.
void joinPathInto(BoundedText& path, std::string_view head, std::string_view tail);

// `path` normalised as by joinPath: runs of "/" made one, "." components dropped, each ".."
// removing the component before it (at the root it is dropped, in a relative path with nothing
// before it it stays). One trailing "/" is kept when `path` ends with "/".
std::string normalizePath(std::string_view path);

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

// What a path names, links followed.
enum class PathKind : std::uint8_t { Missing, Directory, File };

// A path opened for reading, with what it names.
struct OpenedPath {
  PathKind kind = PathKind::Missing;
  OwnedFd fd;            // open for reading; invalid when the system refused to open it
  int openError = 0;     // the errno of that refusal
  bool regular = false;  // a regular file (a File may also be a device, a pipe, a socket)
  std::size_t size = 0;  // of a regular file, when it was opened
};

// Opens `path` once (O_NONBLOCK, so that a pipe without writer cannot block) and asks the open
// file what it is: one open and one fstat answer both existence tests and leave the file or
// directory ready for reading. Where the open is refused for a path that exists (access to a
// directory's entries denied, no descriptors left), a stat still tells its kind. Raises
// nothing.
OpenedPath openPath(const std::string& path);

// The same for a path up to its NUL.
OpenedPath openPath(const char* path);

// The same for `path` relative to the directory `directory` (AT_FDCWD: the working directory),
// opened already with those flags elsewhere (FileOpen, through the loop's ring): `openResult`
// is the descriptor, which this takes over, or the negated errno of the refusal.
OpenedPath describeOpenedPath(int directory, const char* path, int openResult);

// The same for what FileFetch found, whose status it had already; not for a file it closed.
OpenedPath describeFetchedPath(int directory, const char* path, const FetchedFile& fetched);

// The served directory, opened once at start-up without being read (O_PATH): what a request
// names is opened relative to it, one walk of the path's components below it, and neither a
// rename of the directory nor a change of the working directory moves what is served. Raises
// OSError when it cannot be opened.
std::shared_ptr<const OwnedFd> openDirectoryHandle(const std::string& directory);

// `path`, which lies inside `directory` (both absolute and normalised), as a path relative to
// it: "." for the directory itself, else what follows the directory's components (a trailing
// "/" kept). A view into `path`, or the constant "."; a NUL follows it where one follows
// `path`.
std::string_view pathBelow(std::string_view path, std::string_view directory);

}  // namespace dorvale
