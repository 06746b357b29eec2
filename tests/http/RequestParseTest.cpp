#include "http/RequestParse.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvale {
namespace {

using Values = HeaderValues;

TEST(RequestParseTest, ProtocolPartsGiveTheirVersions) {
  struct Case {
    std::string part;
    bool accepted;
    std::int64_t major;
    std::int64_t minor;
  };
  const Case cases[] = {
      {"HTTP/1.1", true, 1, 1},     // the usual
      {"HTTP/1.0", true, 1, 0},     //
      {"http/1.0", true, 1, 0},     // letter case ignored
      {"HTTP/2", true, 2, 0},       // no minor number
      {"HTTP/1.1x", true, 1, 1},    // nothing after the minor number counts
      {"HTTP/1x1", true, 1, 1},     // any one character between the numbers
      {"HTTP/", true, 0, 0},        // no numbers at all
      {"HTTP/+3.+5", true, 3, 5},   // the number rules of Content-Length
      {"HTTP/1_0.1", true, 10, 1},  // ... underscores included
      {"HTTQ/1.1", false, 0, 0},    // not HTTP
      {"HTTP", false, 0, 0},        // too short
      {"", false, 0, 0},            // an empty part
  };
  for (const Case& c : cases) {
    // Into a fresh record, and into a connection's record that held another version.
    for (Protocol protocol : {Protocol{}, Protocol{"HTTP/7.7", 7, 7}}) {
      EXPECT_EQ(parseProtocol(c.part, protocol), c.accepted) << c.part;
      EXPECT_EQ(protocol.text, c.accepted ? c.part : "") << c.part;
      EXPECT_EQ(protocol.major, c.major) << c.part;
      EXPECT_EQ(protocol.minor, c.minor) << c.part;
    }
  }
}

TEST(RequestParseTest, SaturatedNaturalsCountWhatTheyConsume) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::size_t start;
    std::size_t consumed;
    std::int64_t value;
  };
  const Case cases[] = {
      {"12", 0, 2, 12},                         // digits
      {"+12", 0, 3, 12},                        // a leading plus counts
      {"1_000", 0, 5, 1000},                    // underscores after digits are skipped
      {"1__0_", 0, 5, 10},                      // ... in runs, also at the end
      {"12abc", 0, 2, 12},                      // stops at the first non-digit
      {std::string(20, '9'), 0, 20, largest},   // saturates
      {"9223372036854775807", 0, 19, largest},  // the largest exactly
      {"9223372036854775808", 0, 19, largest},  // one more
      {"x42", 1, 2, 42},                        // from a start position
      {"-1", 0, 0, 0},                          // no sign but plus
      {"", 0, 0, 0},                            // nothing
      {"abc", 0, 0, 0},                         // no digit
      {"+", 0, 0, 0},                           // a plus alone
      {"_1", 0, 0, 0},                          // an underscore before any digit
      {"12", 5, 0, 0},                          // start past the end
  };
  for (const Case& c : cases) {
    NaturalParse parsed = parseSaturatedNatural(c.text, c.start);
    EXPECT_EQ(parsed.consumed, c.consumed) << c.text;
    if (parsed.consumed > 0) {
      EXPECT_EQ(parsed.value, c.value) << c.text;
    }
  }
}

TEST(RequestParseTest, ContentLengthIsDigitsOnlyAndSeveralValuesMustAgree) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string value;  // the line after its ':'
    std::optional<std::int64_t> length;
  };
  const Case cases[] = {
      {" 34", 34},                            // the usual
      {"34", 34},                             // no blank after the colon
      {" 0", 0},                              // an empty body
      {" 0034", 34},                          // leading zeros
      {" \t34 \t", 34},                       // blanks around the number
      {" 34, 34", 34},                        // equal values are one
      {" 34,034 ,  34", 34},                  // ... by their number
      {" " + std::string(20, '9'), largest},  // saturates: too large for any limit
      {" 9223372036854775808", largest},      // one past the largest
      {" 0, 34", std::nullopt},               // values that differ
      {" 34, 0", std::nullopt},               // ... in either order
      {" +12", std::nullopt},                 // a sign
      {" -1", std::nullopt},                  // ... of either kind
      {" 1_000", std::nullopt},               // underscores
      {" 12abc", std::nullopt},               // trailing characters
      {" 12 3", std::nullopt},                // two numbers without a comma
      {" 0x10", std::nullopt},                // no other base
      {" 12\r", std::nullopt},                // a bare CR is no blank
      {" 12\v", std::nullopt},                // nor a vertical tab
      {"", std::nullopt},                     // an empty value
      {"   ", std::nullopt},                  // ... of blanks only
      {" 34,", std::nullopt},                 // an empty value in the list
      {" ,34", std::nullopt},                 // ... before the number too
      {" abc", std::nullopt},                 // no digit at all
      {" \xd9\xa3", std::nullopt},            // a digit of another script
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseContentLength(c.value), c.length) << "[" << c.value << "]";
  }
}

TEST(RequestParseTest, ABlankBeforeTheColonIsFoundInAnyHeaderLine) {
  EXPECT_TRUE(splitHeaderLine("Content-Length : 34").blankBeforeColon);
  EXPECT_TRUE(splitHeaderLine("X\t: v").blankBeforeColon);
  EXPECT_TRUE(splitHeaderLine(" : v").blankBeforeColon);
  EXPECT_FALSE(splitHeaderLine("Content-Length: 34").blankBeforeColon);
  EXPECT_FALSE(splitHeaderLine("X v").blankBeforeColon);  // no colon: no name ends before one
  EXPECT_FALSE(splitHeaderLine("Time: 10 :30").blankBeforeColon);  // only the first colon
  EXPECT_FALSE(splitHeaderLine(":v").blankBeforeColon);
  EXPECT_EQ(splitHeaderLine("Content-Length: 34").value, " 34");
  EXPECT_EQ(splitHeaderLine("Time: 10:30").value, " 10:30");
  EXPECT_EQ(splitHeaderLine("Content-Length").value, "");
  EXPECT_FALSE(splitHeaderLine("Content-Length").hasColon);
}

TEST(RequestParseTest, HeaderLinesSplitIntoNameAndValues) {
  struct Case {
    std::string line;
    std::string name;
    Values values;
  };
  const Case cases[] = {
      {"Host: example", "Host", {"example"}},        // name and one value
      {"Accept: a, b", "Accept", {"a", "b"}},        // a list
      {"X: a,,b", "X", {"a", "", "b"}},              // an empty value between commas
      {"X: a,", "X", {"a"}},                         // a trailing comma adds nothing
      {"X: a ", "X", {"a "}},                        // trailing space stays
      {"X:\t  a", "X", {"a"}},                       // leading whitespace goes
      {"X:", "X", {""}},                             // nothing after the colon
      {"X", "X", {""}},                              // no colon at all
      {":v", "", {"v"}},                             // an empty name
      {":", "", {}},                                 // nothing at all
      {"Name : v", "Name ", {"v"}},                  // the name is not trimmed
      {"Cookie: a=1, b=2", "Cookie", {"a=1, b=2"}},  // a cookie is one value
      {"cOOKIE:  x, y", "cOOKIE", {"x, y"}},         // ... in any letter case
      {"Time: 10:30", "Time", {"10:30"}},            // only the first colon splits
  };
  for (const Case& c : cases) {
    HeaderLine header = splitHeaderLine(c.line);
    EXPECT_EQ(header.name, c.name) << c.line;
    Values values;
    appendHeaderValues(header, values);
    EXPECT_EQ(values, c.values) << c.line;
  }
}

TEST(RequestParseTest, ListValuesFromTheGivenPositionAreAppended) {
  auto listed = [](std::string_view line, std::size_t start) {
    Values values{"kept"};
    appendList(line, start, values);
    return values;
  };
  EXPECT_EQ(listed("skip:a, b", 5), (Values{"kept", "a", "b"}));
  EXPECT_EQ(listed("a, ", 0), (Values{"kept", "a", ""}));
  EXPECT_EQ(listed("", 0), Values{"kept"});
}

TEST(RequestParseTest, TargetsGiveThePathAfterTheirSchemeAndAuthority) {
  struct Case {
    std::string target;
    std::string path;
  };
  const Case cases[] = {
      {"/a%20b?x=1#top", "/a%20b"},                         // origin form, undecoded
      {"*", "*"},                                           // asterisk form
      {"http://h:8080/p?q", "/p"},                          // absolute form
      {"HTTP://h", ""},                                     // ... with no path
      {"//h/p", "/p"},                                      // authority, no scheme
      {"a/b", "/b"},                                        // second char '/': scheme a, opaque
      {"x:y/z", "y/z"},                                     // opaque: the rest after the colon
      {"http://[::1]:80/", "/"},                            // bracketed host
      {"http://u:p@h/", "/"},                               // user and password
      {"http://h?q/not-path", ""},                          // the authority ends at '?'
      {"mailto:me@example.org", ""},                        // a mail address has no path
      {"MailTo://x/p", ""},                                 // ... in any letter case
      {"/p#frag?not-query", "/p"},                          // the anchor ends it
      {"/?", "/"},                                          // an empty query
      {"", ""},                                             // nothing
      {"abc", "abc"},                                       // no colon: all path
      {std::string(40, 'a') + "?q", std::string(40, 'a')},  // across the scan's words
  };
  for (const Case& c : cases) {
    Uri fresh;
    parseUri(c.target, fresh);
    EXPECT_EQ(fresh.path, c.path) << "fresh: " << c.target;
    // A connection's record, filled by an earlier request.
    Uri reused;
    parseUri("/old/path/that/was/long?q#a", reused);
    parseUri(c.target, reused);
    EXPECT_EQ(reused.path, c.path) << "reused: " << c.target;
  }
}

}  // namespace
}  // namespace dorvale
