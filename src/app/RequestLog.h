#pragma once

// The request log: with logging on, one line per request that reaches the handler.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Settings.h"
#include "core/OutputQueue.h"
#include "http/Request.h"

namespace dorvale {

// "<time> - <hostname> <method> <path>": the path as received, still percent-encoded, except
// that every byte below 0x20 and 0x7F is written as \x and two lower-case hexadecimal digits,
// so that a request cannot send control sequences to the terminal. Pure.
std::string formatReqInfo(std::string_view timeText, std::string_view hostname,
                          std::string_view method, std::string_view path);

// "<time> - log lines dropped while the console was not reading: <dropped>", the line that
// stands for log lines that found no room while the console fell behind. Pure.
std::string formatDroppedLines(std::string_view timeText, std::uint64_t dropped);

// "<time> - waiting connections closed to make room for new ones: <count>", the line that says
// how many connections that waited on their peers the server ended, short of descriptors, so
// that new ones could be served. Pure.
std::string formatConnectionsEnded(std::string_view timeText, std::size_t count);

// Standard output as the log's console while serving: log lines that the console does not take
// at once wait in a queue of `capacity` bytes rather than stopping the loop; lines that find no
// room are counted, and formatDroppedLines' line says how many once the console reads again.
// One at a time: while it exists, printReqInfo writes through it, and the Ctrl+C hook writes
// what waits in it (writeWaitingLogLines).
class LogConsole {
 public:
  // Between a paused terminal and a pipe whose reader stalls: some 3,000 lines of the usual
  // length wait through a pause of a few seconds under load, at a cost the server takes only
  // once its console falls behind.
  static constexpr std::size_t capacity = 256 * 1024;

  LogConsole();
  ~LogConsole();
  LogConsole(const LogConsole&) = delete;
  LogConsole& operator=(const LogConsole&) = delete;

  // Writes `text` without waiting for the console.
  void write(std::string_view text) { m_queue.write(text); }

  // Lets the loops of several threads log through it (OutputQueue::shareBetweenThreads).
  void shareBetweenThreads() { m_queue.shareBetweenThreads(); }

  // OutputQueue::writeWaitingAtExit; async-signal-safe.
  bool writeWaitingAtExit(int signal, std::string_view farewell) noexcept {
    return m_queue.writeWaitingAtExit(signal, farewell);
  }

 private:
  OutputQueue m_queue;
};

// Writes the log line of `request`: through the LogConsole while there is one, else to
// standard output directly.
void writeReqInfo(const Request& request);

// Writes the log line of `request` when `settings.logging` is on. The test is made where the
// handler calls it, with no call for a server that does not log.
inline void printReqInfo(const Settings& settings, const Request& request) {
  if (settings.logging) {
    writeReqInfo(request);
  }
}

// Writes formatConnectionsEnded's line now, as printReqInfo writes a request's (for a server
// that logs).
void printConnectionsEnded(std::size_t count);

// For the Ctrl+C hook, async-signal-safe: the log lines that wait for the console, and the count
// of those dropped, then `farewell`, through the log's console while there is one (a console
// that does not read gets a bounded wait: OutputQueue::writeWaitingAtExit). False when
// `signal` interrupted a change of the queue, which raises it again once done.
bool writeWaitingLogLines(int signal, std::string_view farewell) noexcept;

}  // namespace dorvale
