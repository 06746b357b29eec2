#include "http/HttpHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvale {
namespace {

// The list stored under `name`, or a list holding only "<missing>".
HeaderValues valuesOf(const HttpHeaders& headers, std::string_view name) {
  // The placeholder keeps a missing name apart from a name stored with no values, which would
  // otherwise both read as an empty list. The list is returned as a copy, so later changes to the
  // table do not reach it.
  const HeaderValues* values = headers.find(name);
  return values != nullptr ? *values : HeaderValues{"<missing>"};
}

// A table holding `values` under `name`.
HttpHeaders tableWith(std::string_view name, HeaderValues values) {
  HttpHeaders headers;
  headers.reset(name) = std::move(values);
  return headers;
}

TEST(HttpHeadersTest, ANameInAnyLetterCaseHasOneListWhichResetEmpties) {
  HttpHeaders headers = tableWith("Content-Type", {"text/plain"});
  EXPECT_TRUE(headers.hasKey("content-type"));
  EXPECT_TRUE(headers.hasKey("CONTENT-TYPE"));
  EXPECT_FALSE(headers.hasKey("content-typ"));
  EXPECT_FALSE(headers.hasKey("content-types"));
  HeaderValues& again = headers.reset("CONTENT-type");
  EXPECT_TRUE(again.empty()) << "reset empties the list in its place";
  again.push_back("text/html");
  headers.reset("Expect");  // an empty list stores the name too
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(valuesOf(headers, "content-type"), HeaderValues{"text/html"});
  EXPECT_TRUE(valuesOf(headers, "expect").empty());
  EXPECT_EQ(headers.find("connection"), nullptr);
  EXPECT_EQ(headers.find("expect"), headers.find("EXPECT"));
}

// A name of every length up to past two words, looked up in capitals with one byte changed at
// each place: letters match in either case, and no other pair of bytes does, not even those
// that differ as a letter and its capital do ('@' and '`', '[' and '{', 0xc1 and 0xe1).
TEST(HttpHeadersTest, NamesMatchInAnyLetterCaseAndInNoOtherWay) {
  struct Probe {
    char stored;
    char asked;
    bool found;
  };
  const Probe probes[] = {{'a', 'A', true},        {'z', 'Z', true},       {'-', '-', true},
                          {'a', 'b', false},       {'`', '@', false},      {'@', '`', false},
                          {'{', '[', false},       {'[', '{', false},      {'\xe1', '\xc1', false},
                          {'\xc1', '\xe1', false}, {'\xe1', '\xe1', true}, {'a', '\x81', false}};
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t place = 0; place < size; ++place) {
      for (const Probe& probe : probes) {
        std::string stored(size, 'k');
        stored[place] = probe.stored;
        std::string asked(size, 'K');
        asked[place] = probe.asked;
        HttpHeaders headers = tableWith(stored, {"1"});
        EXPECT_EQ(headers.hasKey(asked), probe.found)
            << "size " << size << ", place " << place << ", stored byte "
            << static_cast<int>(probe.stored) << ", asked byte " << static_cast<int>(probe.asked);
      }
    }
  }
}

TEST(HttpHeadersTest, CopiesOfAHandleShareOneTable) {
  HttpHeaders first;
  HttpHeaders second = first;
  second.reset("Host").push_back("example");
  EXPECT_TRUE(first.hasKey("host"));
  first.clear();
  EXPECT_EQ(second.size(), 0u);
  HttpHeaders other;
  other.reset("Host").push_back("elsewhere");
  EXPECT_FALSE(first.hasKey("host"));
}

TEST(HttpHeadersTest, ClearEmptiesTheTableAndItFillsAgain) {
  HttpHeaders headers = tableWith("a", {"1"});
  headers.reset("b").push_back("2");
  headers.countName("x-counted");
  headers.clear();
  EXPECT_EQ(headers.size(), 0u);
  EXPECT_FALSE(headers.hasKey("a"));
  headers.reset("c").push_back("3");
  headers.reset("A").push_back("4");
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(valuesOf(headers, "a"), HeaderValues{"4"});
  EXPECT_FALSE(headers.hasKey("b"));
}

TEST(HttpHeadersTest, CountedNamesAddToTheSizeOnceEachButAreNotFound) {
  HttpHeaders headers = tableWith("Connection", {"close"});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      std::string name = "X-" + std::to_string(i);
      headers.countName(name);
      headers.countName(i % 2 == 0 ? "x-" + std::to_string(i) : name);  // again, in other case
    }
    EXPECT_EQ(headers.size(), 5001u);
    EXPECT_FALSE(headers.hasKey("x-7"));
    EXPECT_EQ(valuesOf(headers, "connection"), HeaderValues{"close"});
    headers.clear();
    EXPECT_EQ(headers.size(), 0u);
    headers.reset("Connection").push_back("close");
  }
}

// clear() empties the few slots of a small request one by one and sweeps the set of a larger
// one: after either, the same names count again, each once.
TEST(HttpHeadersTest, NamesCountedBeforeAClearCountAgainAfterIt) {
  const std::size_t counts[] = {1, 2, 15, 16, 17, 31, 32, 33, 100, 1000};
  HttpHeaders headers;
  for (std::size_t count : counts) {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < count; ++i) {
        headers.countName("x-name-" + std::to_string(i));
      }
      EXPECT_EQ(headers.size(), count) << count << " names, round " << round;
      headers.clear();
      EXPECT_EQ(headers.size(), 0u);
    }
  }
}

TEST(HttpHeadersTest, ContainsIgnoresAsciiLetterCase) {
  const HeaderValues values{"Keep-Alive", "Upgrade"};
  EXPECT_TRUE(contains(values, "upgrade"));
  EXPECT_TRUE(contains(values, "KEEP-ALIVE"));
  EXPECT_FALSE(contains(values, "upgrad"));
  EXPECT_FALSE(contains(values, "close"));
  // An empty text is matched only by an empty value in the list, so a list without values contains
  // nothing, not even that.
  EXPECT_FALSE(contains(HeaderValues{}, ""));
  EXPECT_TRUE(contains(HeaderValues{""}, ""));
}

}  // namespace
}  // namespace dorvale
