/*
 * Checks how errors gather raise points, how other exceptions become error records, and how both
 * are rendered as text. Raising an error and catching it by its own type shows what the raise
 * stored in it. The report tests instead hand-build an error with a fixed trace, so the expected
 * text can be compared byte for byte. The full report is held below 2000 bytes by leaving out
 * pieces that do not fit, while the one-line report flattens everything onto a single line.
 */
#include "core/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace dorvale {
namespace {

// Sets the trace directly instead of raising, so file names and line numbers stay fixed when this
// source is edited. An empty trace gives a report without location lines.
Error errorWithTrace(std::vector<RaisePoint> trace, std::string msg = "boom") {
  Error error("ValueError", std::move(msg));
  error.trace = std::move(trace);
  return error;
}

TEST(ErrorsTest, RaiseRecordsTheRoutineLineAndFileOfTheRaise) {
  try {
    raise(ValueError("bad value"));
  } catch (const ValueError& error) {
    // Has to be an ASSERT: it leaves the test before the indexing below could touch an empty
    // trace.
    ASSERT_EQ(error.trace.size(), 1u);
    EXPECT_EQ(error.trace[0].filename, "ErrorsTest.cpp");
    EXPECT_GT(error.trace[0].line, 0);
    EXPECT_EQ(error.name, "ValueError");
    EXPECT_EQ(error.msg, "bad value");
  }
}

[[noreturn]] void failInAHelper() {
  raise(KeyError("missing"));
}

TEST(ErrorsTest, RaiseInsideAnUnnamedNamespaceNamesTheRoutineAlone) {
  try {
    failInAHelper();
  } catch (const KeyError& error) {
    ASSERT_EQ(error.trace.size(), 1u);
    EXPECT_EQ(error.trace[0].procname, "failInAHelper");
  }
}

TEST(ErrorsTest, ReportPadsLocationsToColumn26AndAtLeastOneBlank) {
  // "abcd.h(12)" is 10 characters: 15 blanks follow; a 30-character location gets one.
  Error error =
      errorWithTrace({{"first", 12, "abcd.h"}, {"second", 7, "a_very_long_file_name_xx.cpp"}});
  EXPECT_EQ(formatErrorReport(error),
            "abcd.h(12)               first\n"
            "a_very_long_file_name_xx.cpp(7) second\n"
            "Error: unhandled exception: boom [ValueError]\n");
}

TEST(ErrorsTest, ReportLeavesOutAMessageThatWouldReach2000Bytes) {
  // 28 bytes of lead-in plus 1990 is 2018, over the limit. Only the message is skipped; the
  // shorter name after it still fits, hence the two blanks in a row.
  Error error = errorWithTrace({}, std::string(1990, 'm'));
  EXPECT_EQ(formatErrorReport(error), "Error: unhandled exception:  [ValueError]\n");
}

TEST(ErrorsTest, ReportLeavesOutATraceOf2000BytesOrMore) {
  // A line is 25 bytes of padded location, 7 of name and a line feed, so 70 of them make 2310
  // bytes. The trace is dropped as a whole, not cut to the lines that would fit.
  std::vector<RaisePoint> trace(70, RaisePoint{"routine", 1, "file.cpp"});  // 70 lines of 33 bytes
  EXPECT_EQ(formatErrorReport(errorWithTrace(trace)),
            "Error: unhandled exception: boom [ValueError]\n");
}

TEST(ErrorsTest, ReportOfAMessageJustUnderTheLimitStaysUnder2000Bytes) {
  // 28 bytes of lead-in plus 1971 of message is 1999: kept; the closing pieces then no longer fit.
  Error error = errorWithTrace({}, std::string(1971, 'm'));
  std::string report = formatErrorReport(error);
  EXPECT_EQ(report.size(), 1999u);
  EXPECT_EQ(report, "Error: unhandled exception: " + std::string(1971, 'm'));
}

TEST(ErrorsTest, OSErrorCarriesTheSystemTextAndQuotedAdditionalInfo) {
  // Backslash, quote and tab get a backslash escape, other control bytes and 0x7F become uppercase
  // hex, and the two UTF-8 bytes at the end pass through unchanged.
  OSError error = newOSError(ENOENT, "a\\b\t\"c\"\x01\x7f\xc3\xa9");
  EXPECT_EQ(error.errorCode, ENOENT);
  EXPECT_EQ(error.name, "OSError");
  EXPECT_EQ(error.msg,
            "No such file or directory\nAdditional info: \"a\\\\b\\t\\\"c\\\"\\x01\\x7F\xc3\xa9\"");
}

TEST(ErrorsTest, OSErrorWithoutSystemTextReadsUnknownOSError) {
  EXPECT_EQ(newOSError(123456).msg, "unknown OS error");
  EXPECT_EQ(newOSError(ENOENT).msg, "No such file or directory");
}

TEST(ErrorsTest, OneLineReportNamesTheFirstRaisePointAndKeepsToOneLine) {
  struct Case {
    const char* what;
    Error error;
    std::string line;
  };
  // In the last case the line feed before "Additional info" is what turns into a space; the tab
  // was already escaped to a backslash and a t when the error was built.
  const Case cases[] = {
      {"the oldest raise point is where it was raised",
       errorWithTrace({{"check", 12, "Rule.cpp"}, {"serve", 30, "Task.cpp"}}),
       "boom [ValueError] at Rule.cpp(12) check"},
      {"no raise point", errorWithTrace({}), "boom [ValueError]"},
      {"a raise point without a line", errorWithTrace({{"check", 0, "Rule.cpp"}}),
       "boom [ValueError] at Rule.cpp check"},
      {"control bytes of the message become spaces", newOSError(EIO, "a\tb"),
       osErrorText(EIO) + " Additional info: \"a\\tb\" [OSError]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatOneLineReport(c.error), c.line) << c.what;
  }
}

TEST(ErrorsTest, ErrorRecordOfNamesExceptionsThatAreNoErrorByKind) {
  EXPECT_EQ(errorRecordOf(std::make_exception_ptr(KeyError("k"))).name, "KeyError");
  // A standard exception with no kind of its own keeps its what() text under the general name
  // "Exception"; a thrown int has no text to keep.
  Error other = errorRecordOf(std::make_exception_ptr(std::logic_error("broken")));
  EXPECT_EQ(other.name + " " + other.msg, "Exception broken");
  EXPECT_EQ(errorRecordOf(std::make_exception_ptr(std::bad_alloc())).name, "OutOfMemDefect");
  EXPECT_EQ(errorRecordOf(std::make_exception_ptr(42)).msg, "unknown exception");
}

}  // namespace
}  // namespace dorvale
