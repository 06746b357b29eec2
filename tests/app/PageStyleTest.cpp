/*
 * Takes the style sheet's text apart and compares it with the expected selectors, declarations,
 * icons and embedded font. topLevelRules cuts the sheet into rules, and declarationsOf cuts a
 * rule's body into tidied declarations, so that most spacing may change without a failure. Rules
 * are known by their position: the selector list, the declaration list and the indexes in the icon
 * and font tests all count from the same first rule, so inserting a rule shifts them together. The
 * font is decoded from the first rule with decodeBase64, and its header is read with bigEndian.
 */
#include "app/PageStyle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorvale {
namespace {

// One top-level rule. For an @media rule the selector is the whole condition and the body holds
// the nested rules, braces included. Both are copies, so a Rule does not depend on the sheet's
// text staying alive.
struct Rule {
  std::string selector;
  std::string body;  // between the outer braces
};

// The sheet's top-level rules. The sheet holds no braces inside strings or comments.
std::vector<Rule> topLevelRules(std::string_view sheet) {
  // Each round looks for the next opening brace, walks to its partner and goes on behind it. In
  // "a{b:c}" followed by a new line and "h1{d:e}", the first rule ends at index 5, the search
  // resumes at 6, and the second selector loses its leading new line.
  std::vector<Rule> rules;
  std::size_t at = 0;
  while (true) {
    std::size_t open = sheet.find('{', at);
    if (open == std::string_view::npos) {
      break;
    }
    // The walk starts on the opening brace itself, so the depth is 1 after the first step and
    // returns to 0 at the matching brace. For "@media x{body{width:100%}}" it runs 1, 2, 1, 0,
    // which keeps the nested block inside one rule.
    int depth = 0;
    std::size_t close = open;
    for (; close < sheet.size(); ++close) {
      depth += sheet[close] == '{' ? 1 : sheet[close] == '}' ? -1 : 0;
      if (depth == 0) {
        break;
      }
    }
    std::string_view selector = sheet.substr(at, open - at);
    // Blanks are removed at the front only. One between selector and brace would stay and show up
    // in the comparison of selectors.
    while (!selector.empty() && (selector.front() == '\n' || selector.front() == ' ')) {
      selector.remove_prefix(1);
    }
    rules.push_back({std::string(selector), std::string(sheet.substr(open + 1, close - open - 1))});
    // If a rule were not closed, this would be one past the sheet's size; find answers such a
    // position with npos, and the loop ends.
    at = close + 1;
  }
  return rules;
}

// Decodes base64 by collecting six bits per character and giving out a byte whenever eight are
// there. The text may hold only characters of the alphabet and the padding at its end. "TQ=="
// gives 19 and 16, together 1232 in twelve bits; shifted right by four that is 77, the letter "M",
// and the four bits left over are dropped.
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
    // Bits already given out are not cleared. They move up and out of the unsigned value, and the
    // mask below hides those still there.
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    // One test is enough: at most six bits are left from before, so there are never more than
    // twelve, which is less than two bytes.
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// Reads a number of up to four bytes with the most significant first, as font files store them: 02
// 00 gives 512. The caller makes sure that all the bytes lie within the text.
std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) {
    // Without the cast to unsigned char, a byte of 0x80 or more could be negative and fill the
    // upper bits with ones.
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// Order and repetition both count, because of two rules with equal weight the later one wins.
// "body" stands seventh with a margin of 0 and again nineteenth with "0 auto", which is the one
// that applies.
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

// The declarations of a rule body, split at the semicolons outside strings and brackets, with
// the blanks around colons and commas taken out (the sheet's spacing is free). A nested block
// (inside @media) stays one piece: "selector{declarations}".
std::vector<std::string> declarationsOf(std::string_view body) {
  std::vector<std::string> declarations;
  std::string current;
  // Round brackets and braces share one counter. It keeps the semicolons in
  // "url(data:...;charset=utf-8;...)" and those in a nested block from ending a declaration.
  int depth = 0;
  // The quote character that opened the current string, or 0 outside strings. Keeping the
  // character lets the other kind of quote stand inside a string.
  char quote = 0;
  // Closes the declaration collected so far. A new line and two blanks before "margin: 0 auto" go
  // because nothing precedes them, and so does the blank after the colon, but the one between the
  // values separates them and stays: "margin:0 auto".
  auto finish = [&] {
    std::string tidy;
    for (std::size_t i = 0; i < current.size(); ++i) {
      char c = current[i];
      bool blank = c == ' ' || c == '\n' || c == '\t';
      if (blank && quote == 0 &&
          (tidy.empty() || tidy.back() == ':' || tidy.back() == ',' || tidy.back() == '{' ||
           i + 1 == current.size() || current[i + 1] == ':' || current[i + 1] == ',' ||
           current[i + 1] == '}' || current[i + 1] == '{')) {
        continue;
      }
      tidy.push_back(c);
    }
    // After a final semicolon nothing is left to collect, and that must not count as a
    // declaration.
    if (!tidy.empty()) {
      declarations.push_back(tidy);
    }
    current.clear();
  };
  for (char c : body) {
    // Inside a string only its closing quote matters; brackets and semicolons there are plain
    // text.
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      --depth;
    } else if (c == ';' && depth == 0) {
      finish();
      // Skips the append below, so the separator belongs to neither declaration. Quotes and
      // brackets do reach it and are kept.
      continue;
    }
    current.push_back(c);
  }
  // The last declaration of a body may lack its semicolon, so the end of the text closes it too.
  finish();
  return declarations;
}

// The entries follow the order of the selectors in the test above, one for each rule. A rule added
// to the sheet needs an entry at the same position in both lists.
TEST(PageStyleTest, EveryRuleHasItsDeclarationsInOrder) {
  // FONT stands for the font's base64 text, checked on its own below.
  const std::string font =
      "\"Source Sans Pro\",\"Calibri\",\"Helvetica\",\"Arial\",\"Freesans\","
      "\"Clean\",sans-serif";
  const std::vector<std::vector<std::string>> expected = {
      {"font-family:'entypo'",
       "src:url(data:application/font-woff;charset=utf-8;base64,FONT) format('woff')",
       "font-weight:normal", "font-style:normal"},
      {"font-family:'entypo'", "speak:none", "font-style:normal", "font-weight:200",
       "font-variant:normal", "text-transform:none", "vertical-align:baseline", "padding:3px",
       "line-height:1", "-webkit-font-smoothing:antialiased", "-moz-osx-font-smoothing:grayscale"},
      {"content:\"\\e602\\00a0\""},
      {"content:\"\\e600\\00a0\""},
      {"content:\"\\e601\\00a0\""},
      {"font-family:sans-serif", "-ms-text-size-adjust:100%", "-webkit-text-size-adjust:100%"},
      {"margin:0"},
      {"font:15px " + font, "background:transparent"},
      {"outline:thin dotted"},
      {"outline:0"},
      {"font-size:2em", "margin:0.67em 0"},
      {"font-weight:bold"},
      {"-moz-box-sizing:content-box", "box-sizing:content-box", "height:0"},
      {"font-family:monospace", "font-size:1em"},
      {"white-space:pre-wrap"},
      {"quotes:\"\\201C\" \"\\201D\" \"\\2018\" \"\\2019\""},
      {"font-size:80%"},
      {"border-collapse:collapse", "border-spacing:0"},
      {"background-color:#fff", "margin:0 auto", "height:100%", "zoom:1", "letter-spacing:normal",
       "word-spacing:normal", "color:#333333", "font:15px " + font, "line-height:1.4",
       "-webkit-font-smoothing:antialiased", "width:960px"},
      {"body{width:100%}"},
      {"body{width:660px}"},
      {"width:94%", "margin:auto"},
      {"border-top:1px solid #dddddd", "text-align:center", "font-size:75%"},
      {"line-height:0.6em"},
      {"padding-left:30px"},
      {"margin:0 auto"},
      {"list-style-type:none"},
      {"margin:0 0 0 32%", "padding:0 0 0.2em 0"},
      {"color:#111111", "border-bottom:1px solid #dddddd"},
      {"text-align:center"},
      {"-moz-background-clip:padding", "-webkit-background-clip:padding-box",
       "background-clip:padding-box", "-webkit-border-radius:3px", "-moz-border-radius:3px",
       "border-radius:3px", "margin:10px auto", "padding:2px 4px 0 4px",
       "box-shadow:0 1px 3px rgba(0,0,0,0.1)", "text-shadow:0 1px 0 rgba(255,255,255,0.8)",
       "color:#333333", "background-color:#f8f8f8", "border:1px solid #cccccc", "margin:auto",
       "font-family:\"Source Code Pro\",\"Monaco\",\"DejaVu Sans Mono\",\"Courier New\",monospace",
       "padding:0"},
      {"color:#264c72"},
      {"margin:0 auto"},
      {"box-shadow:none", "background:#f8f8f8", "padding:0px 2px 0 2px", "border:none"},
      {".responsive{width:100%;overflow-y:hidden;overflow-x:auto;"
       "-webkit-overflow-scrolling:touch}.responsive td{white-space:nowrap}"},
      {"border-collapse:collapse", "margin:15px auto", "border-spacing:0", "empty-cells:show"},
      {"background:#f8f8f8", "color:#222", "text-align:left", "vertical-align:bottom"},
      {"background-color:transparent", "border:1px solid #999999", "font-size:inherit", "margin:0",
       "overflow:visible", "padding:6px 12px"},
      {"border:0", "height:1px",
       "background-image:-webkit-linear-gradient(left,rgba(99,99,99,0),rgba(99,99,99,0.75),"
       "rgba(99,99,99,0))",
       "background-image:-moz-linear-gradient(left,rgba(99,99,99,0),rgba(99,99,99,0.75),"
       "rgba(99,99,99,0))",
       "background-image:-ms-linear-gradient(left,rgba(99,99,99,0),rgba(99,99,99,0.75),"
       "rgba(99,99,99,0))",
       "background-image:-o-linear-gradient(left,rgba(99,99,99,0),rgba(99,99,99,0.75),"
       "rgba(99,99,99,0))"},
      {"margin:auto", "text-align:center"},
      {"color:#4183c4", "text-decoration:none"},
      {"text-decoration:underline"},
  };
  std::vector<Rule> rules = topLevelRules(pageStyle());
  // The loop uses one index for both lists, so it must not start when their lengths differ.
  ASSERT_EQ(rules.size(), expected.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::vector<std::string> found = declarationsOf(rules[i].body);
    // The first rule is @font-face, and its second declaration is the source with the font inside.
    if (i == 0 && found.size() > 1) {
      // The font's own bytes are the next test's; here only where they stand.
      const std::string_view start = "base64,";
      std::size_t from = found[1].find(start);
      // Base64 has no brackets, so the first one after the marker ends the font's text. If the
      // marker is missing, this search fails as well and the declaration is compared as it stands.
      std::size_t to = found[1].find(')', from);
      if (from != std::string::npos && to != std::string::npos) {
        found[1].replace(from + start.size(), to - from - start.size(), "FONT");
      }
    }
    EXPECT_EQ(found, expected[i]) << "rule " << i + 1 << ": " << rules[i].selector;
  }
}

TEST(PageStyleTest, IconClassesPutTheirGlyphAndANoBreakSpaceFirst) {
  std::vector<Rule> rules = topLevelRules(pageStyle());
  // Stops the test before the indexes up to 4 are used.
  ASSERT_GE(rules.size(), 5u);
  // These bodies are compared as they stand in the sheet, without declarationsOf, so even a blank
  // or a final semicolon would fail. The doubled backslashes are C++ spelling; the sheet holds
  // single ones, which start CSS escapes for the glyph and the no-break space.
  EXPECT_EQ(rules[2].body, "content:\"\\e602\\00a0\"");
  EXPECT_EQ(rules[3].body, "content:\"\\e600\\00a0\"");
  EXPECT_EQ(rules[4].body, "content:\"\\e601\\00a0\"");
  // The shared class carries the font family. Without it the three code points above would not be
  // drawn with the embedded font.
  EXPECT_NE(rules[1].body.find("font-family:'entypo'"), std::string::npos);
}

TEST(PageStyleTest, FontFaceEmbedsAnUncompressedWoffWithTheElevenTables) {
  const std::string_view prefix = "url(data:application/font-woff;charset=utf-8;base64,";
  const std::string_view suffix = ") format('woff')";
  // The checked at throws on an empty list, which fails the test and avoids reading past its end.
  std::string body = topLevelRules(pageStyle()).at(0).body;
  EXPECT_TRUE(body.starts_with("font-family:'entypo';src:"));
  std::size_t start = body.find(prefix);
  std::size_t end = body.find(suffix);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The view passes just the base64 text, without prefix and suffix. It points into body, which
  // outlives the call.
  std::string woff = decodeBase64(
      std::string_view(body).substr(start + prefix.size(), end - start - prefix.size()));

  // A WOFF header takes 44 bytes, so the header fields read below are sure to be there.
  ASSERT_GE(woff.size(), 44u);
  EXPECT_EQ(woff.substr(0, 4), "wOFF");
  EXPECT_EQ(bigEndian(woff, 4, 4), 0x00010000u);  // TrueType outlines
  // Comparing the stated length with the decoded size catches a font text that was cut short or
  // lengthened.
  EXPECT_EQ(bigEndian(woff, 8, 4), woff.size());  // the header's length
  std::uint32_t numTables = bigEndian(woff, 12, 2);
  // The loop reads as many directory entries as this number says, so a wrong count ends the test
  // first.
  ASSERT_EQ(numTables, 11u);
  std::vector<std::string> tags;
  for (std::uint32_t i = 0; i < numTables; ++i) {
    // Directory entries of 20 bytes follow the header: tag, offset, stored length, original length
    // and checksum, four bytes each. The eleventh begins at 44 + 200 = 244.
    std::size_t entry = 44 + 20 * i;
    tags.push_back(woff.substr(entry, 4));
    std::uint32_t offset = bigEndian(woff, entry + 4, 4);
    std::uint32_t compressed = bigEndian(woff, entry + 8, 4);
    std::uint32_t original = bigEndian(woff, entry + 12, 4);
    // In a WOFF file equal lengths mean that the table is stored uncompressed. That is also why a
    // field of "head" can be read in place below.
    EXPECT_EQ(compressed, original) << tags.back();
    EXPECT_LE(offset + compressed, woff.size()) << tags.back();
    if (tags.back() == "head") {
      EXPECT_EQ(bigEndian(woff, offset + 18, 2), 512u);  // units per em
    }
  }
  // The directory is sorted by tag in byte order, where capitals come before small letters, so
  // "OS/2" leads.
  EXPECT_EQ(tags, (std::vector<std::string>{"OS/2", "cmap", "gasp", "glyf", "head", "hhea", "hmtx",
                                            "loca", "maxp", "name", "post"}));
}

}  // namespace
}  // namespace dorvale
