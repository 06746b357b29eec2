#include "app/HtmlText.h"

#include <gtest/gtest.h>

namespace dorvale {
namespace {

// What the listing appends for `text` after what it already holds: the text before must stay
// as it was, whatever it holds.
const std::string before = "<a href=\"x\">\xFF";

std::string escaped(std::string_view text) {
  std::string html = before;
  appendEscapedHtml(html, text);
  EXPECT_TRUE(html.starts_with(before));
  return html.substr(before.size());
}

std::string valid(std::string_view text) {
  std::string utf8 = before;
  appendValidUtf8(utf8, text);
  EXPECT_TRUE(utf8.starts_with(before));
  return utf8.substr(before.size());
}

TEST(HtmlTextTest, AppendEscapedHtmlReplacesTheFourMarkupCharacters) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},                              // empty
      {"plain.txt", "plain.txt"},            // nothing to escape
      {"a&b.txt", "a&amp;b.txt"},            // ampersand
      {"<b>", "&lt;b&gt;"},                  // angle brackets
      {"say \"hi\"", "say &quot;hi&quot;"},  // double quotes
      {"it's", "it's"},                      // a single quote stays
      {"&amp;", "&amp;amp;"},                // an entity is escaped again
      {"&&<<", "&amp;&amp;&lt;&lt;"},        // runs
      {"\xff\x01 %+#", "\xff\x01 %+#"},      // other bytes unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text), c.expected) << c.text;
  }
}

TEST(HtmlTextTest, AppendEscapedHtmlFindsAMarkupCharacterAtEveryPositionOfALongText) {
  // Long texts are searched eight bytes at a time; a character at any offset, and bytes that
  // differ from a markup character by one bit, must come out right.
  for (char special : {'&', '<', '>', '"'}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      text[at] = special;
      text[(at + 13) % 40] = static_cast<char>(special ^ 1);
      text[(at + 21) % 40] = static_cast<char>(special | 0x80);
      std::string expected;
      for (char c : text) {
        expected += c == special ? escaped(std::string(1, c)) : std::string(1, c);
      }
      EXPECT_EQ(escaped(text), expected) << special << " at " << at;
    }
  }
}

TEST(HtmlTextTest, AppendValidUtf8KeepsValidTextAndMakesEachIllFormedSequenceOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii", "ascii"},                                                  // plain ASCII
      {"caf\xC3\xA9", "caf\xC3\xA9"},                                      // two-byte sequence
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // three and four
      {"a\xFF"
       "b",
       "a" + fffd + "b"},  // a byte never valid
      {"\xC3", fffd},      // truncated at the end
      {"\xE2\x82", fffd},  // truncated, one subpart
      {"\xE2\x82"
       "A",
       fffd + "A"},                                     // broken off by ASCII
      {"\xC0\xAF", fffd + fffd},                        // overlong lead
      {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong three bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\x80\x80", fffd + fffd},                        // lone continuations
      {"\xF0\x9F\x98", fffd},                           // truncated four bytes
      {"\xFF"
       "ok\xC3\xA9\xE2\x82"
       "end",
       fffd + "ok\xC3\xA9" + fffd + "end"},  // stretches apart, valid runs between
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

// Names are looked at eight bytes at a time for a byte past ASCII: one must be found in every
// position of such a word and of the bytes after the last whole one.
TEST(HtmlTextTest, AppendValidUtf8FindsAnIllFormedByteAtEveryPositionOfALongName) {
  const std::string fffd = "\xEF\xBF\xBD";
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\xFF';
      EXPECT_EQ(valid(text), text.substr(0, at) + fffd + text.substr(at + 1))
          << "size " << size << ", at " << at;
    }
  }
}

// A name is made valid, then escaped; the scratch text one call leaves holds nothing the next
// shows, whichever way either went.
TEST(HtmlTextTest, AppendValidEscapedHtmlMakesValidThenEscapesWithTheScratchReused) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},  // ASCII: escaped straight
      {"caf\xC3\xA9 & co", "caf\xC3\xA9 &amp; co"},    // valid UTF-8 and markup
      {"\xFF<x>", "\xEF\xBF\xBD&lt;x&gt;"},            // ill-formed, then markup
      {"plain", "plain"},                              // ASCII after a name that used it
      {"", ""},                                        // nothing
  };
  std::string scratch = "left over";
  for (const Case& c : cases) {
    std::string html = "<li>";
    appendValidEscapedHtml(html, c.text, scratch);
    EXPECT_EQ(html, "<li>" + c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace dorvale
