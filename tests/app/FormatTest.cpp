#include "app/Format.h"

#include <gtest/gtest.h>

#include "core/Errors.h"

namespace dorvale {
namespace {

TEST(FormatTest, PlaceholdersAreReplacedByTheirArguments) {
  struct Case {
    std::string_view format;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},                   // nothing to fill
      {"plain", "plain"},         // no placeholder
      {"$1", "one"},              // the whole format
      {"<$1|$2>", "<one|two>"},   // in order
      {"$2$1$2", "twoonetwo"},    // out of order, repeated
      {"cost: $$5", "cost: $5"},  // an escaped dollar sign
      {"$1$$", "one$"},           // an escaped dollar sign at the end
      {"v$3.", "v$1."},           // an argument holding a placeholder
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fillFormat(c.format, {"one", "two", "$1"}), c.expected) << c.format;
  }
}

TEST(FormatTest, AnArgumentIsNeverScannedForPlaceholders) {
  // If the result were scanned again, "$2" would become "X" and "$$" would shrink.
  EXPECT_EQ(fillFormat("[$1] [$2]", {"$2 $$ $1", "X"}), "[$2 $$ $1] [X]");
}

TEST(FormatTest, AppendFormatAddsToTheText) {
  std::string text = "head:";
  appendFormat(text, "<$1>", {"a"});
  appendFormat(text, "<$1>", {"b"});
  EXPECT_EQ(text, "head:<a><b>");
}

TEST(FormatTest, ACompiledFormatAppendsWhatAppendFormatAppends) {
  struct Case {
    CompiledFormat compiled;
    std::string_view format;
  };
  const Case cases[] = {
      {CompiledFormat(""), ""},                    // nothing to fill
      {CompiledFormat("plain"), "plain"},          // no placeholder
      {CompiledFormat("$1"), "$1"},                // the whole format
      {CompiledFormat("<$1|$2>"), "<$1|$2>"},      // in order
      {CompiledFormat("$2$1$2"), "$2$1$2"},        // out of order, repeated
      {CompiledFormat("cost: $$5"), "cost: $$5"},  // an escaped dollar sign
      {CompiledFormat("$1$$"), "$1$$"},            // an escaped dollar sign at the end
      {CompiledFormat("v$3."), "v$3."},            // an argument holding a placeholder
      {CompiledFormat("<li class=\"i-file entypo\"><a href=\"$1\">$2</a></li>"),
       "<li class=\"i-file entypo\"><a href=\"$1\">$2</a></li>"},  // a listing item
  };
  for (const Case& c : cases) {
    std::string compiled = "head:";
    c.compiled.append(compiled, {"one", "two", "$1"});
    std::string interpreted = "head:";
    appendFormat(interpreted, c.format, {"one", "two", "$1"});
    EXPECT_EQ(compiled, interpreted) << c.format;
  }
  std::string text;
  EXPECT_THROW(CompiledFormat("$1 $2").append(text, {"one"}), ValueError);
}

TEST(FormatTest, APlaceholderWithoutArgumentRaisesValueError) {
  EXPECT_THROW(fillFormat("$2", {"one"}), ValueError);   // past the last argument
  EXPECT_THROW(fillFormat("$0", {"one"}), ValueError);   // numbers start at 1
  EXPECT_THROW(fillFormat("$10", {"one"}), ValueError);  // all digits count
  EXPECT_THROW(fillFormat("a$", {"one"}), ValueError);   // nothing after the dollar sign
  EXPECT_THROW(fillFormat("$x", {"one"}), ValueError);   // no number
  EXPECT_THROW(fillFormat("$99999999999999999999999", {"one"}), ValueError);  // huge number
}

}  // namespace
}  // namespace dorvale
