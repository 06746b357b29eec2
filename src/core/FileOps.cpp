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

int FileReadAndClose::await_resume() const noexcept {
  // A read that fails after some bytes came at once gives those bytes, as read(2) would.
  if (m_readAtOnce > 0 && m_result < 0) {
    return m_readAtOnce;
  }
  return m_readAtOnce + m_result;
}

}  // namespace dorvale
