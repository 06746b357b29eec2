#include "app/TimeText.h"

#include <gtest/gtest.h>

#include <regex>

namespace dorvale {
namespace {

TEST(TimeTextTest, FormatsAnInstantAtItsOffset) {
  struct Case {
    std::int64_t unixSeconds;
    std::int64_t offsetSeconds;
    const char* text;
  };
  const Case cases[] = {
      // 12:05:09 UTC on 1 June 2020, two hours ahead.
      {1591013109, 7200, "2020-06-01T14:05:09+02:00"},
      {1591013109, 0, "2020-06-01T12:05:09+00:00"},  // UTC reads +00:00, never Z
      {1591013109, -5 * 3600, "2020-06-01T07:05:09-05:00"},
      {1591013109, -(3 * 3600 + 30 * 60), "2020-06-01T08:35:09-03:30"},
      {1591013109, 5 * 3600 + 45 * 60, "2020-06-01T17:50:09+05:45"},
      {1591013109, 14 * 3600, "2020-06-02T02:05:09+14:00"},  // the date moves forward
      {1591013109, -12 * 3600, "2020-06-01T00:05:09-12:00"},
      {1591013109, 3600 + 59, "2020-06-01T13:06:08+01:00"},  // the offset's seconds are dropped
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {0, -3600, "1969-12-31T23:00:00-01:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},              // a leap day
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},           // the last four-digit year
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},         // then a sign and all digits
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},           // zero-padded to four digits
      {4102444800 + 86399, 3600, "2100-01-02T00:59:59+01:00"},  // 2100 is no leap year
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimeText(c.unixSeconds, c.offsetSeconds), c.text) << c.unixSeconds;
  }
}

TEST(TimeTextTest, NowHasTheShapeOfATimeText) {
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(nowTimeText(), shape)) << nowTimeText();
}

}  // namespace
}  // namespace dorvale
