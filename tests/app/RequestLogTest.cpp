#include "app/RequestLog.h"

#include <gtest/gtest.h>

namespace dorvale {
namespace {

TEST(RequestLogTest, LinesOfTheServerItselfReadLikeLogLines) {
  // The time, the separator of every log line, then words where a request line has its peer's
  // address, which always begins with a digit: a reader of the log tells the two apart.
  EXPECT_EQ(formatDroppedLines("2020-06-01T14:05:09+02:00", 1),
            "2020-06-01T14:05:09+02:00 - log lines dropped while the console was not reading: 1");
  EXPECT_EQ(formatDroppedLines("T", 18446744073709551615u),
            "T - log lines dropped while the console was not reading: 18446744073709551615");
  EXPECT_EQ(formatConnectionsEnded("2020-06-01T14:05:09+02:00", 70),
            "2020-06-01T14:05:09+02:00 - waiting connections closed to make room for new ones: 70");
}

}  // namespace
}  // namespace dorvale
