/*
 * Fixes the behaviour of a header table that stores names in lower case, keeps them in the order
 * they first came, and holds a list of values for each. Tests fill a table from pairs or by single
 * calls, then read it back through two helpers, one for a name's values and one for the order of
 * names. Handles are shared references to a table, so a change through one shows in its copies.
 * Clearing must leave nothing behind in any of the ways a name can be found or counted.
 */
#include "http/HttpHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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

// Gives names as they are stored and in iteration order, so one comparison checks lower-casing,
// order and the absence of duplicates.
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
  EXPECT_EQ(valuesOf(headers, "a"), (HeaderValues{"1", "2"}));

  // Setting through the other spelling replaces both earlier values and must not create a second
  // entry.
  headers.set("A", {"3"});
  EXPECT_EQ(valuesOf(headers, "a"), HeaderValues{"3"});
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
        // The filler differs in case at all other places, so those always match and the probed
        // byte alone decides. With size 3, place 1 and the pair 'a', 'b', "kak" is stored and
        // "KbK" is asked, which must fail.
        std::string stored(size, 'k');
        stored[place] = probe.stored;
        std::string asked(size, 'K');
        asked[place] = probe.asked;
        HttpHeaders headers = newHttpHeaders({{stored, "1"}});
        EXPECT_EQ(headers.hasKey(asked), probe.found)
            << "size " << size << ", place " << place << ", stored byte "
            << static_cast<int>(probe.stored) << ", asked byte " << static_cast<int>(probe.asked);
      }
    }
  }
}

TEST(HttpHeadersTest, ValuesKeepTheirOrderAndNamesTheirFirstPlace) {
  HttpHeaders headers = newHttpHeaders({{"b", "1"}, {"a", "x"}, {"B", "2"}, {"c", ""}});
  EXPECT_EQ(namesOf(headers), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(valuesOf(headers, "b"), (HeaderValues{"1", "2"}));
  // An empty value is still a value: the list holds one empty string and is not itself empty.
  EXPECT_EQ(valuesOf(headers, "c"), HeaderValues{""});
}

TEST(HttpHeadersTest, SettingAnEmptyListStoresTheName) {
  HttpHeaders headers;
  headers.set("Empty", {});
  EXPECT_TRUE(headers.hasKey("empty"));
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_TRUE(valuesOf(headers, "empty").empty());
}

TEST(HttpHeadersTest, ResetEmptiesTheListInItsPlaceOrAddsTheNameLast) {
  HttpHeaders headers = newHttpHeaders({{"A", "1"}, {"B", "2"}, {"b", "3"}});
  // The returned reference is the list inside the table, so the push below changes what a later
  // lookup sees. It is used only before the next reset adds a name; nothing here promises that it
  // stays valid after that.
  HeaderValues& b = headers.reset("B");
  EXPECT_TRUE(b.empty());
  b.push_back("4");
  headers.reset("c").push_back("5");
  EXPECT_EQ(namesOf(headers), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(valuesOf(headers, "b"), HeaderValues{"4"});
  EXPECT_EQ(valuesOf(headers, "C"), HeaderValues{"5"});
  EXPECT_EQ(valuesOf(headers, "a"), HeaderValues{"1"});
}

TEST(HttpHeadersTest, FindingAMissingNameGivesNothing) {
  HttpHeaders headers = newHttpHeaders({{"a", "1"}});
  EXPECT_EQ(headers.find("b"), nullptr);
  // Equal pointers show that both spellings reach the same stored list, not two equal ones.
  EXPECT_EQ(headers.find("a"), headers.find("A"));
}

TEST(HttpHeadersTest, CopiesOfAHandleShareOneTable) {
  HttpHeaders first;
  HttpHeaders second = first;
  second.add("Host", "example");
  EXPECT_TRUE(first.hasKey("host"));
  first.clear();
  EXPECT_EQ(second.size(), 0u);
  // A table made separately stays separate: its entry must not appear through the earlier handles.
  HttpHeaders other = newHttpHeaders();
  other.add("Host", "elsewhere");
  EXPECT_FALSE(first.hasKey("host"));
}

TEST(HttpHeadersTest, ClearEmptiesTheTableAndItFillsAgain) {
  HttpHeaders headers = newHttpHeaders({{"a", "1"}, {"b", "2"}});
  headers.clear();
  EXPECT_EQ(headers.size(), 0u);
  EXPECT_EQ(headers.begin(), headers.end());
  EXPECT_FALSE(headers.hasKey("a"));
  headers.add("c", "3");
  headers.add("A", "4");
  // Order starts afresh after a clear: "a" was first before and now comes second, with none of its
  // old values.
  EXPECT_EQ(namesOf(headers), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(valuesOf(headers, "a"), HeaderValues{"4"});
}

TEST(HttpHeadersTest, ManyNamesAreAllFoundInAnyCaseBeforeAndAfterClear) {
  // The table searches in order up to 24 names and switches to its index after: both sides of
  // the switch, and far past it. Every spelling must still find its entry.
  for (int count : {24, 25, 10000}) {
    HttpHeaders headers;
    // The second round refills the same table with values one higher, so an entry left over from
    // before the clear would show: name 7 holds "7" in the first round and "8" in the second.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < count; ++i) {
        headers.set("X-Name-" + std::to_string(i), {std::to_string(i + round)});
      }
      EXPECT_EQ(headers.size(), static_cast<std::size_t>(count)) << count;
      // Small tables are checked name by name; at 10000 names each seventh is looked up, which
      // makes 1429 lookups a round.
      for (int i = 0; i<count; i += count> 100 ? 7 : 1) {
        const HeaderValues* values = headers.find("x-NAME-" + std::to_string(i));
        // This must stop the test on failure, since the next line reads through the pointer.
        ASSERT_NE(values, nullptr) << i << " of " << count;
        EXPECT_EQ(*values, HeaderValues{std::to_string(i + round)}) << i << " of " << count;
      }
      EXPECT_FALSE(headers.hasKey("x-name-" + std::to_string(count))) << count;
      // Adding to a known name lengthens its list and leaves the size alone, so with a count of 24
      // the table is still at the limit here and "Late" becomes the 25th name.
      headers.add("X-NAME-5", "again");
      EXPECT_EQ(valuesOf(headers, "x-name-5"), (HeaderValues{std::to_string(5 + round), "again"}))
          << count;
      EXPECT_EQ(headers.size(), static_cast<std::size_t>(count)) << count;
      // A name added after the switch is found like the others.
      headers.add("Late", "1");
      EXPECT_EQ(valuesOf(headers, "LATE"), HeaderValues{"1"}) << count;
      headers.clear();
      EXPECT_FALSE(headers.hasKey("x-name-1")) << count;
      EXPECT_FALSE(headers.hasKey("late")) << count;
    }
  }
}

TEST(HttpHeadersTest, CountedNamesAddToTheSizeOnceEachButAreNeitherFoundNorListed) {
  HttpHeaders headers = newHttpHeaders({{"Connection", "close"}});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      std::string name = "X-" + std::to_string(i);
      headers.countName(name);
      // Even numbers repeat in lower case and odd ones in the same spelling; neither may count
      // twice, so 5000 names and the one stored header give 5001.
      headers.countName(i % 2 == 0 ? "x-" + std::to_string(i) : name);  // again, in other case
    }
    EXPECT_EQ(headers.size(), 5001u);
    EXPECT_FALSE(headers.hasKey("x-7"));
    EXPECT_EQ(namesOf(headers), std::vector<std::string>{"connection"});
    headers.clear();
    EXPECT_EQ(headers.size(), 0u);
    // Restores the starting state for the second round, which reaches 5001 again only if the clear
    // also forgot the counted names.
    headers.add("Connection", "close");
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
