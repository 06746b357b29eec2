/*
 * Gathers the places an error passed through and turns errors into report text. Raising calls
 * addRaisePoint, which stores shortened routine and file names in the trace; formatErrorReport
 * prints the whole trace, formatOneLineReport just its oldest point. An exception held by pointer
 * goes through errorRecordOf first, which gives the formatters an Error to work on. Fatal signals
 * take a path of their own that builds no string, because a handler may interrupt the allocator.
 */
#include "core/Errors.h"

#include "core/AsciiText.h"
#include "core/WriteAll.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace dorvale {
namespace {

constexpr std::size_t reportLimit = 2000;

// source_location gives the whole signature ("void dorvale::Dispatcher::runOnce()"); a
// report line wants the routine's own name.
std::string routineName(std::string_view signature) {
  // Without a '(' find gives npos, and substr then keeps the whole text.
  std::string_view name = signature.substr(0, signature.find('('));
  if (auto blank = name.rfind(' '); blank != std::string_view::npos) {
    name.remove_prefix(blank + 1);
  }
  // The order matters: "dorvale::{anonymous}::baseName" loses the outer prefix first, which brings
  // the inner one to the front for the second pass.
  for (std::string_view prefix : {"dorvale::", "{anonymous}::"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
    }
  }
  return std::string(name);
}

std::string baseName(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

// A piece goes in whole or not at all, and a later, shorter one may still fit. After the 28 bytes
// of "Error: unhandled exception: ", a message of 1990 bytes is dropped (2018 is over the limit)
// but the kind's name still follows.
void appendIfRoom(std::string& report, std::string_view piece) {
  if (report.size() + piece.size() < reportLimit) {
    report += piece;
  }
}

std::string traceText(const std::vector<RaisePoint>& trace) {
  std::string text;
  for (const RaisePoint& point : trace) {
    std::string line = point.filename;
    if (point.line > 0) {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "(" + std::string.
      line += '(';
      line += std::to_string(point.line);
      line += ')';
    }
    // Pads the place to 25 columns so that the routine names line up: "Errors.cpp(12)" has 14
    // characters and gets 11 blanks. A place of 25 or more still gets one, which keeps the two
    // apart.
    line.append(line.size() < 25 ? 25 - line.size() : 1, ' ');
    text += line;
    text += point.procname;
    text += '\n';
  }
  return text;
}

// Only async-signal-safe calls: the message is a fixed text, written with write(2).
extern "C" void signalHandler(int signal) {
  // Also the text for the default case: of the five signals installed, SIGILL is the one without a
  // case of its own.
  const char* message = "SIGILL: Illegal operation.\n";
  switch (signal) {
    case SIGINT:
      message = "SIGINT: Interrupted by Ctrl-C.\n";
      break;
    case SIGSEGV:
      message = "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n";
      break;
    case SIGABRT:
      message = "SIGABRT: Abnormal termination.\n";
      break;
    case SIGFPE:
      message = "SIGFPE: Arithmetic error.\n";
      break;
    default:
      break;
  }
  std::size_t length = 0;
  while (message[length] != '\0') {
    ++length;
  }
  // A failed write changes nothing, as the process ends either way. _exit skips exit handlers and
  // stdio flushing, which could deadlock or crash in the interrupted state.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message, length);
  ::_exit(1);
}

}  // namespace

void Error::addRaisePoint(const std::source_location& where) {
  trace.push_back(RaisePoint{routineName(where.function_name()), static_cast<int>(where.line()),
                             baseName(where.file_name())});
}

std::string osErrorText(int errorCode) {
  // strerror_r in its GNU form may return a static text instead of filling the buffer.
  char buffer[256] = {};
  const char* text = ::strerror_r(errorCode, buffer, sizeof buffer);
  // glibc answers a number it does not know with "Unknown error" and that number; this turns it
  // into one fixed text.
  if (text == nullptr || *text == '\0' || std::string_view(text).starts_with("Unknown error")) {
    return "unknown OS error";
  }
  return text;
}

std::string quoteAdditionalInfo(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 128 up are negative and would pass the test for control
    // bytes below; the unsigned copy keeps them out and gives valid digit indexes.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\a':
        quoted += "\\a";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\v':
        quoted += "\\v";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\x1b':
        quoted += "\\e";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\'':
        quoted += "\\'";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        // Control bytes without a short form get two hex digits: 127 splits into 7 and 15, giving
        // \x7F.
        if (byte < 32 || byte == 127) {
          quoted += "\\x";
          quoted += upperHexDigits[byte >> 4];
          quoted += upperHexDigits[byte & 15];
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

OSError newOSError(int errorCode, std::string_view additionalInfo) {
  std::string msg = osErrorText(errorCode);
  if (!additionalInfo.empty()) {
    if (!msg.ends_with('\n')) {
      msg += '\n';
    }
    msg += "Additional info: ";
    msg += quoteAdditionalInfo(additionalInfo);
  }
  return OSError(std::move(msg), errorCode);
}

std::string formatErrorReport(const Error& error) {
  std::string report;
  report.reserve(reportLimit);
  if (!error.trace.empty()) {
    // The trace counts as one piece, so one too long for the limit disappears entirely and leaves
    // the room to the message.
    appendIfRoom(report, traceText(error.trace));
  }
  appendIfRoom(report, "Error: unhandled exception: ");
  appendIfRoom(report, error.msg);
  appendIfRoom(report, " [");
  appendIfRoom(report, error.name);
  appendIfRoom(report, "]\n");
  return report;
}

std::string formatOneLineReport(const Error& error) {
  std::string line;
  for (char c : error.msg) {
    // The cast keeps bytes of multibyte characters, negative in a signed char, from turning into
    // spaces.
    line += static_cast<unsigned char>(c) < 32 ? ' ' : c;
  }
  line += " [";
  line += error.name;
  line += ']';
  if (!error.trace.empty()) {
    const RaisePoint& raised = error.trace.front();
    line += " at ";
    line += raised.filename;
    if (raised.line > 0) {
      line += '(';
      line += std::to_string(raised.line);
      line += ')';
    }
    line += ' ';
    line += raised.procname;
  }
  return line;
}

// Rethrows to learn the type, so the pointer must hold an exception. The handlers run from
// specific to general: Error and bad_alloc both derive from std::exception and would be lost
// behind it. The copy is a plain Error, so an OSError keeps its name, message and trace but not
// its errorCode.
Error errorRecordOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const Error& known) {
    return known;
  } catch (const std::bad_alloc&) {
    return Error("OutOfMemDefect", "out of memory");
  } catch (const std::exception& other) {
    return Error("Exception", other.what());
  } catch (...) {
    return Error("Exception", "unknown exception");
  }
}

void showErrorMessage(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

void reportUnhandledError(const Error& error) {
  showErrorMessage(formatErrorReport(error));
}

void reportUnhandledError(std::exception_ptr error) {
  reportUnhandledError(errorRecordOf(std::move(error)));
}

void installFatalSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = signalHandler;
  // No other signal is blocked while the handler runs; the one being handled is, since no flag
  // says otherwise.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL}) {
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace dorvale
