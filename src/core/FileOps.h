#pragma once

// The file calls of an answer, for a task to wait on, whichever loop runs:
//
//   FileOpen opening(path);
//   int opened = co_await opening;  // a descriptor, or the negated errno of the refusal
//
// On the ring, while completions wait in its queue (a burst of connections), they reach the
// kernel with the loop's next wait, beside every other connection's operations, so that one
// system call serves the file work of many requests. When no completion waits, the next wait
// would be little more than this operation's: the call is made directly if the kernel can
// answer it from its caches (the path's entries, the file's pages), and goes to the ring, off
// the loop, only for what needs the disk. Where the loop runs on epoll, while descriptors are
// short, and while the ring holds as many file operations as it takes
// (Ring::maxFileOperations), the same call is made directly and the wait ends at once. Each is
// waited on where it lies: the ring is told its address, so it is a named object of the waiting
// frame.

#include <fcntl.h>

#include <coroutine>
#include <span>

#include "core/Dispatcher.h"
#include "core/OwnedFd.h"

namespace dorvale {

// How a file is opened for reading, through the ring or directly: close-on-exec, never as a
// controlling terminal, never blocking on a pipe without a writer.
inline constexpr int openForReadingFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// open(2) of `path` with openForReadingFlags, made directly: the descriptor, or the negated
// errno of the refusal.
int openForReading(const char* path);

// What both wait for: one result, handed on by the loop.
class FileWait : public CompletionHandler {
 public:
  FileWait() = default;
  FileWait(const FileWait&) = delete;
  FileWait& operator=(const FileWait&) = delete;

  bool await_ready() const noexcept { return false; }
  int await_resume() const noexcept { return m_result; }

  void onComplete(RingEvent& event) override;

 protected:
  ~FileWait() = default;

  // The ring's own, or null when the operation is made directly: there is no ring,
  // descriptors are short (Dispatcher::spareDescriptors), or the ring is at its bound.
  static Ring* loopRing();
  // Whether no completion waits in `ring`: its next wait would be for little but this
  // operation, which is then tried directly, from the kernel's caches alone.
  static bool quiet(const Ring& ring);
  void waitIn(std::coroutine_handle<> waiter) { m_waiter = waiter; }

  int m_result = 0;

 private:
  std::coroutine_handle<> m_waiter;
};

// open(2) of `path` with openForReadingFlags. `path` (NUL-terminated) must stay until the
// wait ends.
class FileOpen final : public FileWait {
 public:
  explicit FileOpen(const char* path) : m_path(path) {}
  bool await_suspend(std::coroutine_handle<> waiter);

 private:
  const char* m_path;
};

// read(2) of at most `into.size()` bytes of `file` from its position, then its close, which
// follows whatever the read gave; the result is the read's. `into` must stay until the wait
// ends.
class FileReadAndClose final : public FileWait {
 public:
  FileReadAndClose(OwnedFd file, std::span<char> into) : m_file(std::move(file)), m_into(into) {}
  bool await_suspend(std::coroutine_handle<> waiter);
  int await_resume() const noexcept;

 private:
  OwnedFd m_file;
  std::span<char> m_into;
  int m_readAtOnce = 0;  // bytes the page cache gave before the rest, directly or by the ring
};

}  // namespace dorvale
