#pragma once

// The error record that every failure of the program carries, its kinds, and the report that
// ends the process when nothing handles an error.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace dorvale {

// One point where an error was raised, or taken over by a task that waited on it.
struct RaisePoint {
  std::string procname;
  int line = 0;
  std::string filename;  // base name, without directory
};

// Base of every error kind. `name` is the kind's name as the report shows it.
class Error : public std::exception {
 public:
  Error(std::string name, std::string msg) : name(std::move(name)), msg(std::move(msg)) {}
  const char* what() const noexcept override { return msg.c_str(); }

  // Appends the routine, line and file base name of `where` to the trace.
  void addRaisePoint(const std::source_location& where);

  std::string name;
  std::string msg;
  std::vector<RaisePoint> trace;  // oldest first
};

class OSError : public Error {
 public:
  OSError(std::string msg, int errorCode)
      : Error("OSError", std::move(msg)), errorCode(errorCode) {}
  int errorCode = 0;
};

#define DORVALE_ERROR_KIND(Kind)                                     \
  class Kind : public Error {                                        \
   public:                                                           \
    explicit Kind(std::string msg) : Error(#Kind, std::move(msg)) {} \
  };
DORVALE_ERROR_KIND(ValueError)
DORVALE_ERROR_KIND(KeyError)
DORVALE_ERROR_KIND(AssertionDefect)
#undef DORVALE_ERROR_KIND

// Records the raise point of the caller, then throws. Use `throw` of a bare error only where
// the error must carry no raise point of its own.
template <class Kind>
[[noreturn]] void raise(Kind error,
                        const std::source_location& where = std::source_location::current()) {
  error.addRaisePoint(where);
  throw error;
}

// The system's text for `errorCode` (strerror), or "unknown OS error" where it has none.
std::string osErrorText(int errorCode);

// `text` in double quotes with control bytes, quotes and backslashes escaped, bytes from 128 up
// unchanged: the form in which "Additional info: " shows it.
std::string quoteAdditionalInfo(std::string_view text);

// An OSError for `errorCode` whose message is the system's text, followed, when
// `additionalInfo` is not empty, by a line "Additional info: " and the quoted information.
OSError newOSError(int errorCode, std::string_view additionalInfo = {});

// The report of an unhandled error: the trace lines, then
// "Error: unhandled exception: <msg> [<name>]\n"; every piece that would bring the text to 2000
// bytes or more is left out, so the report is at most 1999 bytes.
std::string formatErrorReport(const Error& error);

// `error` in one line without its line end, for a failure that ends only part of the program:
// "<msg> [<name>]", then " at <filename>(<line>) <procname>" for the point where it was first
// raised, if any. Control bytes of the message (the line end before "Additional info: ") are
// written as spaces, so that the line stays one.
std::string formatOneLineReport(const Error& error);

// The error record of `error` as a report names it: an `Error` as it is, any other exception
// under a kind name of its own ("OutOfMemDefect", "Exception").
Error errorRecordOf(std::exception_ptr error);

// Writes `text` to standard error in one write and flushes it.
void showErrorMessage(std::string_view text);

// Writes the report of `error` to standard error. Errors that are no `Error` (a failed
// allocation, a library exception) are reported under a kind name of their own.
void reportUnhandledError(const Error& error);
void reportUnhandledError(std::exception_ptr error);

// Installs the handler that reports SIGINT, SIGSEGV, SIGABRT, SIGFPE and SIGILL with their
// one-line messages and ends the process with exit status 1.
void installFatalSignalHandlers();

}  // namespace dorvale
