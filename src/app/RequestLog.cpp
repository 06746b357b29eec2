/*
 * Builds log lines and sends them to standard output, through the registered console's queue or,
 * with none registered, directly. The format functions return text without a line feed; the
 * writing side supplies the time and the line ending. A LogConsole publishes itself in one atomic
 * pointer, which ordinary writers and the signal path each load once per call.
 */
#include "app/RequestLog.h"

#include <unistd.h>

#include <atomic>

#include "app/Console.h"
#include "app/Format.h"
#include "app/TimeText.h"
#include "core/AsciiText.h"
#include "core/Errors.h"
#include "http/HttpMethod.h"

namespace dorvale {
namespace {

// The console that serving made, for printReqInfo and for the Ctrl+C hook, which has no other
// way to it.
std::atomic<LogConsole*> servingConsole = nullptr;

std::string droppedLinesNotice(std::uint64_t dropped) {
  std::string line = formatDroppedLines(nowTimeText(), dropped);
  line += '\n';
  return line;
}

// `line` and a line feed, through the console while there is one.
void writeLogLine(std::string line) {
  // Joined first, so that line and ending go out in one write call.
  line += '\n';
  if (LogConsole* console = servingConsole.load()) {
    console->write(line);
  } else {
    writeStandardOutput(line);
  }
}

}  // namespace

std::string formatReqInfo(std::string_view timeText, std::string_view hostname,
                          std::string_view method, std::string_view path) {
  std::string line;
  // The 8 covers five separator bytes and the three that one escaped byte adds; further escapes
  // may reallocate.
  line.reserve(timeText.size() + hostname.size() + method.size() + path.size() + 8);
  line += timeText;
  line += " - ";
  line += hostname;
  line += ' ';
  line += method;
  line += ' ';
  for (char c : path) {
    // Unsigned, or bytes from 0x80 up could compare as negative and be escaped too.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      // High digit first: 0x1b gives 1, then 11, written \x1b.
      line += lowerHexDigits[byte >> 4];
      line += lowerHexDigits[byte & 15];
    } else {
      line += c;
    }
  }
  return line;
}

std::string formatDroppedLines(std::string_view timeText, std::uint64_t dropped) {
  return fillFormat("$1 - log lines dropped while the console was not reading: $2",
                    {timeText, std::to_string(dropped)});
}

std::string formatConnectionsEnded(std::string_view timeText, std::size_t count) {
  return fillFormat("$1 - waiting connections closed to make room for new ones: $2",
                    {timeText, std::to_string(count)});
}

LogConsole::LogConsole() : m_queue(STDOUT_FILENO, capacity, droppedLinesNotice) {
  LogConsole* none = nullptr;
  // Registers only over null, so a refused second console leaves the first one in place.
  if (!servingConsole.compare_exchange_strong(none, this)) {
    raise(AssertionDefect("a second log console"));
  }
}

LogConsole::~LogConsole() {
  // Runs before m_queue is destroyed, so later loads find no dying console.
  servingConsole.store(nullptr);
}

void writeReqInfo(const Request& request) {
  writeLogLine(formatReqInfo(nowTimeText(), request.hostname, methodName(request.reqMethod),
                             request.url.path));
}

void printConnectionsEnded(std::size_t count) {
  writeLogLine(formatConnectionsEnded(nowTimeText(), count));
}

bool writeWaitingLogLines(int signal, std::string_view farewell) noexcept {
  LogConsole* console = servingConsole.load();
  if (console == nullptr) {
    // Plain write is async-signal-safe; its result is dropped because the process is about to end.
    [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, farewell.data(), farewell.size());
    return true;
  }
  return console->writeWaitingAtExit(signal, farewell);
}

}  // namespace dorvale
