#include "app/Format.h"

#include <gtest/gtest.h>

#include "core/Errors.h"

namespace dorvale {
namespace {

TEST(FormatTest, PlaceholdersAreReplacedByTheirArguments) {
  struct Case {
    CompiledFormat format;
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
      {"<li class=\"i-file entypo\"><a href=\"$1\">$2</a></li>",
       "<li class=\"i-file entypo\"><a href=\"one\">two</a></li>"},  // a listing item
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fillFormat(c.format, {"one", "two", "$1"}), c.expected) << c.expected;
  }
}

TEST(FormatTest, AnArgumentIsNeverScannedForPlaceholders) {
  // If the result were scanned again, "$2" would become "X" and "$$" would shrink.
  EXPECT_EQ(fillFormat("[$1] [$2]", {"$2 $$ $1", "X"}), "[$2 $$ $1] [X]");
}

TEST(FormatTest, AppendingAddsToTheText) {
  constexpr CompiledFormat item("<$1>");
  std::string text = "head:";
  item.append(text, {"a"});
  item.append(text, {"b"});
  EXPECT_EQ(text, "head:<a><b>");
}

TEST(FormatTest, APlaceholderWithoutArgumentRaisesValueError) {
  // A malformed format does not compile; one with too few arguments fails when it is filled.
  EXPECT_THROW(fillFormat("$2", {"one"}), ValueError);   // past the last argument
  EXPECT_THROW(fillFormat("$10", {"one"}), ValueError);  // all digits count
  std::string text;
  EXPECT_THROW(CompiledFormat("$1 $2").append(text, {"one"}), ValueError);
}

}  // namespace
}  // namespace dorvale
