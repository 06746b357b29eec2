#include "app/PageStyle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorvale {
namespace {

struct Rule {
  std::string selector;
  std::string body;  // between the outer braces
};

// The sheet's top-level rules. The sheet holds no braces inside strings or comments.
std::vector<Rule> topLevelRules(std::string_view sheet) {
  std::vector<Rule> rules;
  std::size_t at = 0;
  while (true) {
    std::size_t open = sheet.find('{', at);
    if (open == std::string_view::npos) {
      break;
    }
    int depth = 0;
    std::size_t close = open;
    for (; close < sheet.size(); ++close) {
      depth += sheet[close] == '{' ? 1 : sheet[close] == '}' ? -1 : 0;
      if (depth == 0) {
        break;
      }
    }
    std::string_view selector = sheet.substr(at, open - at);
    while (!selector.empty() && (selector.front() == '\n' || selector.front() == ' ')) {
      selector.remove_prefix(1);
    }
    rules.push_back({std::string(selector), std::string(sheet.substr(open + 1, close - open - 1))});
    at = close + 1;
  }
  return rules;
}

std::string decodeBase64(std::string_view text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

TEST(PageStyleTest, SheetHasItsFortyTwoRulesInOrder) {
  const std::vector<std::string> selectors = {"@font-face",
                                              ".entypo",
                                              ".i-back:before",
                                              ".i-file:before",
                                              ".i-folder:before",
                                              "html",
                                              "body",
                                              "a",
                                              "a:focus",
                                              "a:active,a:hover",
                                              "h1",
                                              "b,strong",
                                              "hr",
                                              "code,pre",
                                              "pre",
                                              "q",
                                              "small",
                                              "table",
                                              "body",
                                              "@media screen and (max-width:659px)",
                                              "@media screen and (min-width:660px)",
                                              "#main,#footer,#header",
                                              "#footer",
                                              "#footer p",
                                              "ul,ol",
                                              "li p",
                                              "li",
                                              "dl dd",
                                              "h1,h2,h3,h4,h5,h6",
                                              "h1",
                                              "pre",
                                              "pre a",
                                              "pre p",
                                              "pre code",
                                              "@media screen and (max-width:639px)",
                                              "table",
                                              "table thead",
                                              "table td,table th",
                                              "hr",
                                              ".center",
                                              "a,a:visited",
                                              "a:hover,a:visited:hover"};
  std::vector<std::string> found;
  for (const Rule& rule : topLevelRules(pageStyle())) {
    found.push_back(rule.selector);
  }
  EXPECT_EQ(found, selectors);
}

TEST(PageStyleTest, IconClassesPutTheirGlyphAndANoBreakSpaceFirst) {
  std::vector<Rule> rules = topLevelRules(pageStyle());
  ASSERT_GE(rules.size(), 5u);
  EXPECT_EQ(rules[2].body, "content:\"\\e602\\00a0\"");
  EXPECT_EQ(rules[3].body, "content:\"\\e600\\00a0\"");
  EXPECT_EQ(rules[4].body, "content:\"\\e601\\00a0\"");
  EXPECT_NE(rules[1].body.find("font-family:'entypo'"), std::string::npos);
}

TEST(PageStyleTest, FontFaceEmbedsAnUncompressedWoffWithTheElevenTables) {
  const std::string_view prefix = "url(data:application/font-woff;charset=utf-8;base64,";
  const std::string_view suffix = ") format('woff')";
  std::string body = topLevelRules(pageStyle()).at(0).body;
  EXPECT_TRUE(body.starts_with("font-family:'entypo';src:"));
  std::size_t start = body.find(prefix);
  std::size_t end = body.find(suffix);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string woff = decodeBase64(
      std::string_view(body).substr(start + prefix.size(), end - start - prefix.size()));

  ASSERT_GE(woff.size(), 44u);
  EXPECT_EQ(woff.substr(0, 4), "wOFF");
  EXPECT_EQ(bigEndian(woff, 4, 4), 0x00010000u);  // TrueType outlines
  EXPECT_EQ(bigEndian(woff, 8, 4), woff.size());  // the header's length
  std::uint32_t numTables = bigEndian(woff, 12, 2);
  ASSERT_EQ(numTables, 11u);
  std::vector<std::string> tags;
  for (std::uint32_t i = 0; i < numTables; ++i) {
    std::size_t entry = 44 + 20 * i;
    tags.push_back(woff.substr(entry, 4));
    std::uint32_t offset = bigEndian(woff, entry + 4, 4);
    std::uint32_t compressed = bigEndian(woff, entry + 8, 4);
    std::uint32_t original = bigEndian(woff, entry + 12, 4);
    EXPECT_EQ(compressed, original) << tags.back();
    EXPECT_LE(offset + compressed, woff.size()) << tags.back();
    if (tags.back() == "head") {
      EXPECT_EQ(bigEndian(woff, offset + 18, 2), 512u);  // units per em
    }
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"OS/2", "cmap", "gasp", "glyf", "head", "hhea", "hmtx",
                                            "loca", "maxp", "name", "post"}));
}

}  // namespace
}  // namespace dorvale
