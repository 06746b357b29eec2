// The ring's file calls (LoopBackend::openFile, readFile, readAndClose). While completions wait in
// the ring's queue (a burst of connections), a call reaches the kernel with the loop's next wait,
// beside every other connection's operations, so that one system call serves the file work of
// many requests. When no completion waits, the next wait would be little more than this
// call's: it is made directly if the kernel can answer it from its caches (the path's entries,
// the file's pages), and goes to the ring, off the loop, only for what needs the disk. While
// descriptors are short, and while the ring holds as many file operations as it takes
// (Ring::maxFileOperations), the call is made directly and the wait ends at once.

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/Dispatcher.h"
#include "core/FileOps.h"
#include "core/ring/RingBackend.h"

namespace dorvale {
namespace {

// Whether a call tried on the kernel's caches alone was refused because they lack what it
// needs (or the file cannot be read so): the ring then performs it, off the loop.
bool cachesCannotAnswer(int result) {
  return result == -EAGAIN || result == -EOPNOTSUPP;
}

// Whether openat2(2) itself is missing or refused (an old kernel, a seccomp filter, a tool
// that runs the program and does not know the call), rather than the open it asked for.
bool openat2Refused(int result) {
  return result == -ENOSYS || result == -EINVAL || result == -E2BIG || result == -EPERM;
}

// openat(2) as openForReading, but only where the kernel resolves the whole path from its
// caches (RESOLVE_CACHED); -EAGAIN where it would have to read the disk.
int openFromCaches(int directory, const char* path) {
  open_how how = {};
  how.flags = openForReadingFlags;
  how.resolve = RESOLVE_CACHED;
  long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// read(2) from the file's position of what the page cache holds (RWF_NOWAIT): fewer bytes than
// asked where only part is there, -EAGAIN where none is.
int readFromCaches(int file, std::span<char> into) {
  iovec part = {into.data(), into.size()};
  ssize_t count = ::preadv2(file, &part, 1, -1, RWF_NOWAIT);
  return count >= 0 ? static_cast<int>(count) : -errno;
}

// What the page cache holds of `file` at once, to the end of the file or of `into`, which is
// left as the rest: the last read's result where that ends it (the bytes before it in
// `readAtOnce`), nothing where the ring is to read the rest from the position this leaves.
std::optional<int> readWhatCachesHold(int file, std::span<char>& into, int& readAtOnce) {
  for (;;) {
    int count = readFromCaches(file, into);
    if (count > 0 && static_cast<std::size_t>(count) < into.size()) {
      readAtOnce += count;
      into = into.subspan(static_cast<std::size_t>(count));
      continue;
    }
    if (count >= 0 || !cachesCannotAnswer(count)) {
      return count;
    }
    return std::nullopt;
  }
}

}  // namespace

bool RingBackend::carriesFileCall() const {
  // A file of the ring's stays open for a turn or more; while descriptors are short, every
  // connection's file goes directly instead, open, read and closed at once, so that those
  // kept free for answers serve every request in turn rather than a few at once.
  // Past the ring's bound on file operations under way, the call is made directly as well: a
  // burst of requests then holds that many descriptors at most, not one per connection.
  return m_loop.descriptorReserve().spare() > 0 && m_ring->canStartFileOperation();
}

// With no completion waiting, the loop's next turn would enter the kernel for little but this
// call, which the kernel performs at once when its caches hold what it needs, and then take a
// turn for its completion: the direct call costs a system call too, but no turn. With
// completions waiting (a burst of connections), the call joins the enter that follows them,
// beside their operations.
std::optional<int> RingBackend::openFile(int directory, const char* path, FileWait& waiter) {
  if (!carriesFileCall()) {
    return openForReading(directory, path);
  }
  if (!m_ring->hasCompletion()) {
    int result = openFromCaches(directory, path);
    if (openat2Refused(result)) {
      return openForReading(directory, path);
    }
    if (!cachesCannotAnswer(result)) {
      return result;
    }
  }
  m_ring->openFile(directory, path, openForReadingFlags, &waiter);
  return std::nullopt;
}

std::optional<int> RingBackend::readFile(int file, std::span<char> into, FileWait& waiter) {
  if (!carriesFileCall()) {
    return readNow(file, into);
  }
  if (!m_ring->hasCompletion()) {
    // A short read is a read(2)'s answer too: the caller reads on from where it leaves.
    int count = readFromCaches(file, into);
    if (!cachesCannotAnswer(count)) {
      return count;
    }
  }
  m_ring->readFile(file, into, &waiter);
  return std::nullopt;
}

std::optional<int> RingBackend::readAndClose(OwnedFd file, std::span<char> into,
                                             FileReadAndClose& waiter) {
  if (!carriesFileCall()) {
    return readAndCloseNow(std::move(file), into);
  }
  if (!m_ring->hasCompletion()) {
    int readAtOnce = 0;
    std::optional<int> count = readWhatCachesHold(file.get(), into, readAtOnce);
    waiter.readBefore(readAtOnce);
    if (count) {
      return count;
    }
  }
  m_ring->readAndClose(std::move(file), into, &waiter);
  return std::nullopt;
}

// The status of the path, had directly (the ring's statx runs on a worker thread, always), then
// for a small regular file the open, the read and the close as one chain of the ring's; what
// names nothing is answered at once, as the open would have been refused, and anything else
// is left for the caller to open.
bool RingBackend::chainFetch(FileFetch& fetch) {
  FetchedFile& fetched = fetch.fetched();
  struct stat status {};
  fetched.takeStatus(::fstatat(fetch.directory(), fetch.path(), &status, 0) == 0 ? 0 : -errno,
                     status);
  if (fetched.statusError != 0) {
    fetched.opened = -std::exchange(fetched.statusError, 0);
    return true;
  }
  if (!fetchReadsFile(fetched.mode, fetched.size, fetch.room().size())) {
    fetched.closed = true;
    return true;
  }
  m_ring->fetchFile(fetch, fetch.room().first(fetched.size));
  return false;
}

// A burst's file work goes to the ring as one chain, in a direct descriptor; a quiet ring's is
// made directly from the caches, as openFile and readAndClose make it, and goes to the ring
// only for what needs the disk. NOTE: a burst's status of a path that is not in the caches
// reads the disk on the loop, as the direct calls past the ring's bound do.
bool RingBackend::fetchFile(FileFetch& fetch) {
  if (!carriesFileCall()) {
    fetchNow(fetch);
    return true;
  }
  FetchedFile& fetched = fetch.fetched();
  if (m_ring->hasCompletion() && m_ring->canChainFile()) {
    return chainFetch(fetch);
  }
  if (m_ring->hasCompletion()) {
    fetchNow(fetch);  // every slot of the table taken
    return true;
  }
  int opened = openFromCaches(fetch.directory(), fetch.path());
  if (openat2Refused(opened)) {
    fetchNow(fetch);
    return true;
  }
  if (cachesCannotAnswer(opened)) {
    // The path needs the disk, which a status had here would read on the loop: the caller
    // opens it through the ring instead (FileOpen).
    fetched.closed = true;
    return true;
  }
  fetched.opened = opened;
  if (opened < 0) {
    return true;
  }
  OwnedFd file(opened);
  if (!fetch.takeStatusOf(file.get())) {
    file.release();  // the caller's
    return true;
  }
  fetched.wasRead = true;
  fetched.closed = true;
  std::span<char> into = fetch.room().first(fetched.size);
  int readAtOnce = 0;
  std::optional<int> count = readWhatCachesHold(file.get(), into, readAtOnce);
  if (count) {
    fetched.read = readResultAfter(readAtOnce, *count);
    return true;
  }
  fetch.readBefore(readAtOnce);
  fetch.readsOnTheRing();
  m_ring->readAndClose(std::move(file), into, &fetch);
  return false;
}

}  // namespace dorvale
