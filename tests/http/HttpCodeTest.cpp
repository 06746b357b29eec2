/*
 * Pins the status texts, status lines and method names to literal spellings, then checks the
 * status lookups against each other over a wide range of codes. The literals catch a changed
 * spelling, while the sweeps catch an entry that was added, dropped or stored under the wrong
 * code. The tests share no state and can run in any order.
 */
#include "http/HttpCode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "http/HttpMethod.h"

namespace dorvale {
namespace {

TEST(HttpCodeTest, StatusTextGivesCodeAndReasonForKnownCodes) {
  struct Case {
    HttpCode code;
    std::string_view text;
  };
  const Case cases[] = {
      {100, "100 Continue"},                         // lowest known code
      {200, "200 OK"},                               // shortest reason
      {203, "203 Non-Authoritative Information"},    // hyphen in the reason
      {307, "307 Temporary Redirect"},               // 306 is skipped before it
      {404, "404 Not Found"},                        // the not-found page's title
      {414, "414 Request-URI Too Long"},             // mixed case kept
      {418, "418 I'm a teapot"},                     // apostrophe, lower-case words
      {431, "431 Request Header Fields Too Large"},  // longer than a short string
      {451, "451 Unavailable For Legal Reasons"},    // last 4xx
      {501, "501 Not Implemented"},                  // the not-implemented page's title
      {505, "505 HTTP Version Not Supported"},       // highest known code
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(c.code), c.text) << c.code;
    // On a known code both lookups must agree; on an unknown one statusText falls back to the
    // digits, while knownStatusText is empty.
    EXPECT_EQ(knownStatusText(c.code), c.text) << c.code;
  }
}

// 402 and 306 are gaps between known codes, while 0, -1 and 999 lie outside them, so both kinds of
// miss are covered.
TEST(HttpCodeTest, StatusTextGivesBareDigitsForUnknownCodes) {
  EXPECT_EQ(statusText(402), "402");
  EXPECT_EQ(statusText(306), "306");
  EXPECT_EQ(statusText(0), "0");
  EXPECT_EQ(statusText(-1), "-1");
  EXPECT_EQ(statusText(999), "999");
  EXPECT_TRUE(knownStatusText(402).empty());
}

TEST(HttpCodeTest, ExactlyFortyEightCodesHaveAReason) {
  int known = 0;
  for (HttpCode code = -1000; code < 10000; ++code) {
    std::string_view text = knownStatusText(code);
    if (!text.empty()) {
      ++known;
      // The text must carry its own code: for 404 the first four characters are "404 ", so a text
      // stored one place off fails here.
      EXPECT_EQ(text.substr(0, 4), std::to_string(code) + " ");
    }
  }
  // Adding or removing a known code changes this count, and the test's name with it.
  EXPECT_EQ(known, 48);
}

TEST(HttpCodeTest, KnownStatusLineIsTheWholeLineOfEachKnownCode) {
  for (HttpCode code = -1000; code < 10000; ++code) {
    std::string_view text = knownStatusText(code);
    std::string_view line = knownStatusLine(code);
    if (text.empty()) {
      EXPECT_TRUE(line.empty()) << code;
    } else {
      // For 404 this is "HTTP/1.1 404 Not Found" and CR LF, so line and text cannot drift apart.
      EXPECT_EQ(line, "HTTP/1.1 " + std::string(text) + "\r\n") << code;
    }
  }
  // The sweep stops far short of the type's limits, where arithmetic on the code, such as
  // subtracting 100, could overflow.
  EXPECT_TRUE(knownStatusLine(std::numeric_limits<HttpCode>::min()).empty());
  EXPECT_TRUE(knownStatusLine(std::numeric_limits<HttpCode>::max()).empty());
}

// Nothing here walks the enum, so a new method needs its own line.
TEST(HttpMethodTest, MethodNameIsTheValueNameWithoutHttpInUpperCase) {
  EXPECT_EQ(methodName(HttpMethod::HttpHead), "HEAD");
  EXPECT_EQ(methodName(HttpMethod::HttpGet), "GET");
  EXPECT_EQ(methodName(HttpMethod::HttpPost), "POST");
  EXPECT_EQ(methodName(HttpMethod::HttpPut), "PUT");
  EXPECT_EQ(methodName(HttpMethod::HttpDelete), "DELETE");
  EXPECT_EQ(methodName(HttpMethod::HttpTrace), "TRACE");
  EXPECT_EQ(methodName(HttpMethod::HttpOptions), "OPTIONS");
  EXPECT_EQ(methodName(HttpMethod::HttpConnect), "CONNECT");
  EXPECT_EQ(methodName(HttpMethod::HttpPatch), "PATCH");
}

// A miss is an empty optional, which a caller can tell from every real method.
TEST(HttpMethodTest, FindMethodMatchesExactSpellingOnly) {
  EXPECT_EQ(findMethod("GET"), HttpMethod::HttpGet);
  EXPECT_EQ(findMethod("PATCH"), HttpMethod::HttpPatch);
  EXPECT_EQ(findMethod("HEAD"), HttpMethod::HttpHead);
  EXPECT_EQ(findMethod("get"), std::nullopt);   // letter case is significant
  EXPECT_EQ(findMethod("GETX"), std::nullopt);  // no prefix match
  EXPECT_EQ(findMethod("GE"), std::nullopt);
  EXPECT_EQ(findMethod(""), std::nullopt);
}

}  // namespace
}  // namespace dorvale
