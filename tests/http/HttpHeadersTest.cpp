#include "http/HttpHeaders.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Errors.h"

namespace dorvale {
namespace {

std::vector<std::string> namesOf(const HttpHeaders& headers) {
  std::vector<std::string> names;
  for (const HttpHeaders::Entry& entry : headers) {
    names.push_back(entry.name);
  }
  return names;
}

TEST(HttpHeadersTest, PairsWithOneNameInTwoSpellingsShareOneList) {
  HttpHeaders headers = newHttpHeaders({{"A", "1"}, {"a", "2"}});
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_EQ(namesOf(headers), std::vector<std::string>{"a"});
  EXPECT_EQ(headers.get("a"), (HeaderValues{"1", "2"}));

  headers.set("A", {"3"});
  EXPECT_EQ(headers.get("a"), HeaderValues{"3"});
  EXPECT_EQ(headers.size(), 1u);
}

TEST(HttpHeadersTest, LowerCaseTableFindsNamesInAnyLetterCase) {
  HttpHeaders headers = newHttpHeaders({{"Content-Type", "text/plain"}});
  EXPECT_EQ(namesOf(headers), std::vector<std::string>{"content-type"});
  EXPECT_TRUE(headers.hasKey("content-type"));
  EXPECT_TRUE(headers.hasKey("CONTENT-TYPE"));
  EXPECT_TRUE(headers.hasKey("cOnTeNt-TyPe"));
  EXPECT_FALSE(headers.hasKey("content-typ"));
  EXPECT_FALSE(headers.hasKey("content-types"));
  EXPECT_FALSE(headers.isTitleCase());
}

TEST(HttpHeadersTest, TitleCaseTableStoresAndFindsThroughTitleCase) {
  HttpHeaders headers =
      newHttpHeaders({{"content-TYPE", "a"}, {"CONTENT-type", "b"}}, HeaderCase::Title);
  EXPECT_TRUE(headers.isTitleCase());
  EXPECT_EQ(namesOf(headers), std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(headers.get("content-type"), (HeaderValues{"a", "b"}));
}

TEST(HttpHeadersTest, ValuesKeepTheirOrderAndNamesTheirFirstPlace) {
  HttpHeaders headers = newHttpHeaders({{"b", "1"}, {"a", "x"}, {"B", "2"}, {"c", ""}});
  EXPECT_EQ(namesOf(headers), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(headers.get("b"), (HeaderValues{"1", "2"}));
  EXPECT_EQ(headers.get("c"), HeaderValues{""});
}

TEST(HttpHeadersTest, SettingAnEmptyListStoresTheName) {
  HttpHeaders headers;
  headers.set("Empty", {});
  EXPECT_TRUE(headers.hasKey("empty"));
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_TRUE(headers.get("empty").empty());
}

TEST(HttpHeadersTest, ResetEmptiesTheListInItsPlaceOrAddsTheNameLast) {
  HttpHeaders headers = newHttpHeaders({{"A", "1"}, {"B", "2"}, {"b", "3"}});
  HeaderValues& b = headers.reset("B");
  EXPECT_TRUE(b.empty());
  b.push_back("4");
  headers.reset("c").push_back("5");
  EXPECT_EQ(namesOf(headers), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(headers.get("b"), HeaderValues{"4"});
  EXPECT_EQ(headers.get("C"), HeaderValues{"5"});
  EXPECT_EQ(headers.get("a"), HeaderValues{"1"});
}

TEST(HttpHeadersTest, ReadingAMissingNameRaisesKeyError) {
  HttpHeaders headers = newHttpHeaders({{"a", "1"}});
  EXPECT_THROW(headers.get("b"), KeyError);
  EXPECT_EQ(headers.find("b"), nullptr);
}

TEST(HttpHeadersTest, GetOrDefaultGivesTheListOrTheDefault) {
  HttpHeaders headers = newHttpHeaders({{"Connection", "close"}});
  const HeaderValues oneEmpty{""};
  EXPECT_EQ(headers.getOrDefault("connection", oneEmpty), HeaderValues{"close"});
  EXPECT_EQ(headers.getOrDefault("upgrade", oneEmpty), oneEmpty);
}

TEST(HttpHeadersTest, ReadGivesACopyThatDoesNotChangeTheTable) {
  HttpHeaders headers = newHttpHeaders({{"a", "1"}});
  HeaderValues values = headers.get("a");
  values.push_back("2");
  EXPECT_EQ(headers.get("a"), HeaderValues{"1"});
}

TEST(HttpHeadersTest, CopiesOfAHandleShareOneTable) {
  HttpHeaders first;
  HttpHeaders second = first;
  second.add("Host", "example");
  EXPECT_TRUE(first.hasKey("host"));
  EXPECT_TRUE(first.sharesTableWith(second));
  first.clear();
  EXPECT_EQ(second.size(), 0u);
  EXPECT_FALSE(newHttpHeaders().sharesTableWith(first));
}

TEST(HttpHeadersTest, ClearEmptiesTheTableAndItFillsAgain) {
  HttpHeaders headers = newHttpHeaders({{"a", "1"}, {"b", "2"}});
  headers.clear();
  EXPECT_EQ(headers.size(), 0u);
  EXPECT_EQ(headers.begin(), headers.end());
  EXPECT_FALSE(headers.hasKey("a"));
  headers.add("c", "3");
  headers.add("A", "4");
  EXPECT_EQ(namesOf(headers), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(headers.get("a"), HeaderValues{"4"});
}

TEST(HttpHeadersTest, ManyNamesAreAllFoundInAnyCaseBeforeAndAfterClear) {
  // The table searches in order up to 24 names and switches to its index after: both sides of
  // the switch, and far past it. Every spelling must still find its entry.
  for (int count : {24, 25, 10000}) {
    HttpHeaders headers;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < count; ++i) {
        headers.set("X-Name-" + std::to_string(i), {std::to_string(i + round)});
      }
      EXPECT_EQ(headers.size(), static_cast<std::size_t>(count)) << count;
      for (int i = 0; i<count; i += count> 100 ? 7 : 1) {
        const HeaderValues* values = headers.find("x-NAME-" + std::to_string(i));
        ASSERT_NE(values, nullptr) << i << " of " << count;
        EXPECT_EQ(*values, HeaderValues{std::to_string(i + round)}) << i << " of " << count;
      }
      EXPECT_FALSE(headers.hasKey("x-name-" + std::to_string(count))) << count;
      headers.add("X-NAME-5", "again");
      EXPECT_EQ(headers.get("x-name-5"), (HeaderValues{std::to_string(5 + round), "again"}))
          << count;
      EXPECT_EQ(headers.size(), static_cast<std::size_t>(count)) << count;
      // A name added after the switch is found like the others.
      headers.add("Late", "1");
      EXPECT_EQ(headers.get("LATE"), HeaderValues{"1"}) << count;
      headers.clear();
      EXPECT_FALSE(headers.hasKey("x-name-1")) << count;
      EXPECT_FALSE(headers.hasKey("late")) << count;
    }
  }
}

TEST(HttpHeadersTest, ManyNamesInATitleCaseTableAreFoundInAnyCase) {
  HttpHeaders headers(HeaderCase::Title);
  for (int i = 0; i < 100; ++i) {
    headers.add("x-name-" + std::to_string(i), "v");
  }
  EXPECT_EQ(headers.begin()->name, "X-Name-0");
  EXPECT_TRUE(headers.hasKey("X-NAME-99"));
  EXPECT_TRUE(headers.hasKey("x-name-42"));
  headers.add("X-NAME-42", "w");
  EXPECT_EQ(headers.get("x-name-42"), (HeaderValues{"v", "w"}));
  EXPECT_EQ(headers.size(), 100u);
}

TEST(HttpHeadersTest, ToStringGivesTheFirstValueAndRaisesOnAnEmptyList) {
  EXPECT_EQ(toString(HeaderValues{"first", "second"}), "first");
  EXPECT_THROW(toString(HeaderValues{}), IndexDefect);
}

TEST(HttpHeadersTest, ContainsIgnoresAsciiLetterCase) {
  const HeaderValues values{"Keep-Alive", "Upgrade"};
  EXPECT_TRUE(contains(values, "upgrade"));
  EXPECT_TRUE(contains(values, "KEEP-ALIVE"));
  EXPECT_FALSE(contains(values, "upgrad"));
  EXPECT_FALSE(contains(values, "close"));
  EXPECT_FALSE(contains(HeaderValues{}, ""));
  EXPECT_TRUE(contains(HeaderValues{""}, ""));
}

TEST(HttpHeadersTest, ToTitleCaseUpperCasesTheFirstLetterAndThoseAfterADash) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"content-TYPE", "Content-Type"},            // the usual header name
      {"x--y", "X--Y"},                            // a dash after a dash
      {"-a", "-A"},                                // a leading dash
      {"a-", "A-"},                                // a trailing dash
      {"", ""},                                    // nothing to change
      {"1abc-2DEF", "1abc-2def"},                  // digits take the upper-case place
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // bytes past ASCII are kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toTitleCase(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace dorvale
