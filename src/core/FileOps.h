#pragma once

// The file calls of an answer, for a task to wait on, whichever loop runs:
//
//   FileOpen opening(directory, path);
//   int opened = co_await opening;  // a descriptor, or the negated errno of the refusal
//
// The loop's backend performs them (LoopBackend::openFile, readFile, readAndClose): the epoll
// backend makes the call directly and the wait ends at once; the ring's may carry it off the loop
// (core/ring/RingFileOps.cpp). Each is waited on where it lies: the backend is told its
// address, so it is a named object of the waiting frame.

#include <fcntl.h>
#include <sys/stat.h>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/OwnedFd.h"

namespace dorvale {

// How a file is opened for reading, through the ring or directly: close-on-exec, never as a
// controlling terminal, never blocking on a pipe without a writer.
inline constexpr int openForReadingFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// openat(2) of `path` relative to the directory `directory` (AT_FDCWD: the working directory)
// with openForReadingFlags, made directly: the descriptor, or the negated errno of the refusal.
int openForReading(int directory, const char* path);

// read(2) of at most `into.size()` bytes of `file` from its position, made directly: the bytes
// read, or the negated errno of the refusal.
int readNow(int file, std::span<char> into);

// readNow, then the file's close.
int readAndCloseNow(OwnedFd file, std::span<char> into);

// The result of a read made in parts: `result` of the last, after `readBefore` bytes came at
// once. A read that fails after some bytes came gives those bytes, as read(2) would.
inline int readResultAfter(int readBefore, int result) {
  return readBefore > 0 && result < 0 ? readBefore : readBefore + result;
}

// What both wait for: one result, handed on by the loop.
class FileWait {
 public:
  FileWait() = default;
  FileWait(const FileWait&) = delete;
  FileWait& operator=(const FileWait&) = delete;

  bool await_ready() const noexcept { return false; }
  int await_resume() const noexcept { return m_result; }

  // The outcome of a call that the backend performed later: the waiting task resumes in the
  // turn's drain, as after a Future's completion.
  void finish(int result);

 protected:
  ~FileWait() = default;

  // Starts the wait: a result now (the task goes on) or the backend's later finish.
  bool waitFor(std::coroutine_handle<> waiter, std::optional<int> now);

  int m_result = 0;

 private:
  std::coroutine_handle<> m_waiter;
};

// openat(2) of `path` relative to `directory` with openForReadingFlags. `path`
// (NUL-terminated) and `directory` must stay until the wait ends.
class FileOpen final : public FileWait {
 public:
  FileOpen(int directory, const char* path) : m_directory(directory), m_path(path) {}
  bool await_suspend(std::coroutine_handle<> waiter);

 private:
  int m_directory;
  const char* m_path;
};

// read(2) of at most `into.size()` bytes of `file` from its position; the file stays open, its
// caller's. `file` and `into` must stay until the wait ends.
class FileRead final : public FileWait {
 public:
  FileRead(const OwnedFd& file, std::span<char> into) : m_file(file.get()), m_into(into) {}
  bool await_suspend(std::coroutine_handle<> waiter);

 private:
  int m_file;
  std::span<char> m_into;
};

// read(2) of at most `into.size()` bytes of `file` from its position, then its close, which
// follows whatever the read gave; the result is the read's. `into` must stay until the wait
// ends.
class FileReadAndClose final : public FileWait {
 public:
  FileReadAndClose(OwnedFd file, std::span<char> into) : m_file(std::move(file)), m_into(into) {}
  bool await_suspend(std::coroutine_handle<> waiter);
  int await_resume() const noexcept;

  // Bytes that the backend read before it went on with the rest: they count in the result.
  void readBefore(int bytes) { m_readAtOnce += bytes; }

 private:
  OwnedFd m_file;
  std::span<char> m_into;
  int m_readAtOnce = 0;  // bytes the page cache gave before the rest, directly or by the ring
};

// What FileFetch found of an entry.
struct FetchedFile {
  int opened = 0;          // the descriptor, or the negated errno of the open's refusal
  bool closed = false;     // none is left for the caller: the file was read and closed, or
                           // (`opened` 0) it was not opened for the caller, who opens it
  int statusError = 0;     // the errno of a status that could not be had
  std::uint32_t mode = 0;  // st_mode, when the status was had
  std::size_t size = 0;    // st_size, the same
  bool wasRead = false;    // a regular file of 1 to the room's size bytes, read into the room
  int read = 0;            // then the bytes read (at most its size), or the negated errno

  // Fills mode and size from a status (fstat, fstatat) that gave `result`: 0, or the negated
  // errno, which goes to statusError.
  void takeStatus(int result, const struct stat& status);
};

// Whether FileFetch reads a file of `mode` and `size` into a room of `roomSize` bytes.
inline bool fetchReadsFile(std::uint32_t mode, std::size_t size, std::size_t roomSize) {
  return S_ISREG(mode) && size > 0 && size <= roomSize;
}

// The file work of a small file's answer in as few calls as the backend has: `path`, relative
// to `directory`, opened with openForReadingFlags and asked for its status; a regular file of
// 1 to `room.size()` bytes is then read into `room` and closed. Anything else is left open for
// the caller (its descriptor in `opened`, which it then owns), except where the ring had the
// status of the path first to chain the open and the read of a small file, or a quiet ring's
// caches could not open the path: then it is not opened (`closed` set, `opened` 0), and the
// caller opens it for what it needs (FileOpen). `path`, `directory` and `room` must stay until
// the wait ends.
class FileFetch final : public FileWait {
 public:
  FileFetch(int directory, const char* path, std::span<char> room)
      : m_directory(directory), m_path(path), m_room(room) {}
  bool await_suspend(std::coroutine_handle<> waiter);
  FetchedFile await_resume() noexcept;

  // For the backends.
  int directory() const { return m_directory; }
  const char* path() const { return m_path; }
  std::span<char> room() const { return m_room; }
  FetchedFile& fetched() { return m_fetched; }
  // Takes the status of the open `file` (fstat) into `fetched`: whether it is a file to read
  // into the room.
  bool takeStatusOf(int file);
  // The ring's chain: what it made of each of its parts.
  void startChain(int parts) { m_chainParts = parts; }
  // `part`: 0 the open, 1 the read.
  void takeChainPart(int part, int result);
  // Whether every part has reported, after the last takeChainPart.
  bool chainReported() const { return m_chainParts == 0; }
  // Bytes that the backend read before it went on with the rest, as FileReadAndClose's.
  void readBefore(int bytes) { m_readAtOnce += bytes; }
  // The rest of the read goes to the ring: its result is the wait's.
  void readsOnTheRing() { m_readOnTheRing = true; }

 private:
  int m_directory;
  const char* m_path;
  std::span<char> m_room;
  FetchedFile m_fetched;
  int m_readAtOnce = 0;
  bool m_readOnTheRing = false;
  int m_chainParts = 0;
};

// FileFetch's calls made directly: openat, fstat and, for a file it reads, read and close.
void fetchNow(FileFetch& fetch);

}  // namespace dorvale
