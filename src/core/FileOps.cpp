#include "core/FileOps.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/Dispatcher.h"

namespace dorvale {

int openForReading(int directory, const char* path) {
  int fd = ::openat(directory, path, openForReadingFlags);
  return fd >= 0 ? fd : -errno;
}

int readNow(int file, std::span<char> into) {
  ssize_t count = ::read(file, into.data(), into.size());
  return count >= 0 ? static_cast<int>(count) : -errno;
}

int readAndCloseNow(OwnedFd file, std::span<char> into) {
  return readNow(file.get(), into);
}

void FileWait::finish(int result) {
  m_result = result;
  // As a Future's completion would: the waiting task runs in the turn's drain, not here.
  resumeSoon(m_waiter);
}

bool FileWait::waitFor(std::coroutine_handle<> waiter, std::optional<int> now) {
  if (now) {
    m_result = *now;
    return false;
  }
  m_waiter = waiter;
  return true;
}

bool FileOpen::await_suspend(std::coroutine_handle<> waiter) {
  // The backend finishes a call it carries only in a later turn, once the waiter is known.
  return waitFor(waiter, getGlobalDispatcher().backend().openFile(m_directory, m_path, *this));
}

bool FileRead::await_suspend(std::coroutine_handle<> waiter) {
  return waitFor(waiter, getGlobalDispatcher().backend().readFile(m_file, m_into, *this));
}

bool FileReadAndClose::await_suspend(std::coroutine_handle<> waiter) {
  return waitFor(waiter,
                 getGlobalDispatcher().backend().readAndClose(std::move(m_file), m_into, *this));
}

bool FileFetch::await_suspend(std::coroutine_handle<> waiter) {
  return waitFor(waiter, getGlobalDispatcher().backend().fetchFile(*this) ? std::optional<int>(0)
                                                                          : std::nullopt);
}

FetchedFile FileFetch::await_resume() noexcept {
  if (m_readOnTheRing) {
    // As FileReadAndClose's: a read that fails after some bytes came at once gives those.
    m_fetched.read = readResultAfter(m_readAtOnce, m_result);
  }
  return std::move(m_fetched);
}

void FetchedFile::takeStatus(int result, const struct stat& status) {
  if (result < 0) {
    statusError = -result;
    return;
  }
  mode = status.st_mode;
  size = static_cast<std::size_t>(status.st_size);
}

bool FileFetch::takeStatusOf(int file) {
  struct stat status {};
  m_fetched.takeStatus(::fstat(file, &status) == 0 ? 0 : -errno, status);
  return m_fetched.statusError == 0 &&
         fetchReadsFile(m_fetched.mode, m_fetched.size, m_room.size());
}

void FileFetch::takeChainPart(int part, int result) {
  --m_chainParts;
  if (part == 0) {
    // The descriptor is the ring's, never the caller's: its close is chained to the read.
    m_fetched.opened = result < 0 ? result : 0;
    m_fetched.closed = true;
  } else {
    m_fetched.read = result;
  }
  // The read counts once the open is known to have made it.
  m_fetched.wasRead = m_chainParts == 0 && m_fetched.opened >= 0;
}

void fetchNow(FileFetch& fetch) {
  FetchedFile& fetched = fetch.fetched();
  fetched.opened = openForReading(fetch.directory(), fetch.path());
  if (fetched.opened < 0) {
    return;
  }
  OwnedFd file(fetched.opened);
  if (fetch.takeStatusOf(file.get())) {
    fetched.wasRead = true;
    fetched.read = readAndCloseNow(std::move(file), fetch.room().first(fetched.size));
    fetched.closed = true;
    return;
  }
  file.release();  // the caller's
}

int FileReadAndClose::await_resume() const noexcept {
  return readResultAfter(m_readAtOnce, m_result);
}

}  // namespace dorvale
