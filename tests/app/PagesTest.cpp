/*
 * Checks the HTML that h_page wraps around a title and a body, byte for byte. The first tests
 * compare it with a page that expectedPage builds independently by concatenation. Later ones use
 * h_page itself as the reference, for the split form from h_pageAround and for the error replies,
 * so a layout change shows up first in the comparisons with expectedPage.
 */
#include "app/Pages.h"

#include <gtest/gtest.h>

#include "app/PageStyle.h"

namespace dorvale {
namespace {

// Plain concatenation has no placeholders to expand, so a "$1" in an argument reaches the expected
// text literally. The title goes in twice, and the two blanks after the last newline count in the
// comparison.
std::string expectedPage(std::string_view title, std::string_view content,
                         std::string_view footer) {
  return std::string(
             "<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"UTF-8\">\n"
             "    <title>") +
         std::string(title) + "</title>\n    <style type=\"text/css\">" + std::string(pageStyle()) +
         "</style>\n  </head>\n  <body>\n    <h1>" + std::string(title) + "</h1>\n    " +
         std::string(content) + "\n    " + std::string(footer) + "\n  </body>\n</html>\n  ";
}

TEST(PagesTest, PageIsTheTemplateWithTitleTwiceAndTheFooter) {
  Settings settings;
  std::string page = h_page(settings, "<p>body</p>", "The Title");
  EXPECT_EQ(page,
            expectedPage("The Title", "<p>body</p>", "<div id=\"footer\">Dorvale v1.1.1</div>"));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
  EXPECT_TRUE(page.ends_with("</html>\n  "));
}

// A browser that gets the page in pieces settles its encoding from the first 1024 bytes; a
// declaration after the style sheet let it guess, and a folder's non-ASCII name in the title
// came out garbled.
TEST(PagesTest, EncodingIsDeclaredWithinTheFirstKibibyteBeforeAnyText) {
  Settings settings;
  std::string page = h_page(settings, "<p>body</p>", "Index of /na\xc3\xafve/");
  std::size_t declared = page.find("<meta charset=\"UTF-8\">");
  ASSERT_NE(declared, std::string::npos);
  // The declaration is 22 bytes long, so the sum is the offset just past its closing bracket: the
  // whole tag must fit, not only its start.
  EXPECT_LT(declared + 22, 1024u);
  EXPECT_LT(declared, page.find("<title>"));
}

TEST(PagesTest, PlaceholdersInsideArgumentsStayAsTheyAre) {
  Settings settings;
  settings.name = "Dollar$1$$";
  settings.version = "$2";
  // Name, version, title and content all hold placeholder-like text; a second substitution pass
  // over inserted text would put the title where the content says "$1".
  std::string page = h_page(settings, "<p>$1 and $3</p>", "Title $4");
  EXPECT_EQ(page, expectedPage("Title $4", "<p>$1 and $3</p>",
                               "<div id=\"footer\">Dollar$1$$ v$2</div>"));
}

TEST(PagesTest, ArgumentsAreNotEscaped) {
  Settings settings;
  std::string page = h_page(settings, "<ul>&</ul>", "a<b>&\"");
  // Markup in a title reaches the page raw, so a caller must escape untrusted text before passing
  // it.
  EXPECT_NE(page.find("<title>a<b>&\"</title>"), std::string::npos);
  EXPECT_NE(page.find("    <ul>&</ul>\n"), std::string::npos);
}

TEST(PagesTest, PageAroundHoldsThePageBeforeAndAfterItsContent) {
  Settings settings;
  settings.name = "Dollar$1$$";
  settings.version = "$3";
  for (std::string_view title : {"Index of /", "Title $3 &amp;", ""}) {
    PageAround around = h_pageAround(settings, title);
    // The content is joined on by the caller here, so its "$3" must survive just as it does inside
    // h_page.
    EXPECT_EQ(around.before + "<ul>$3</ul>" + around.after, h_page(settings, "<ul>$3</ul>", title));
  }
}

TEST(PagesTest, ErrorPagesCarryTheirStatusTitleAndNoHeaders) {
  Settings settings;
  const ErrorPages pages = newErrorPages(settings);
  struct Case {
    Reply reply;
    int code;
    std::string_view title;
    std::string_view body;
  };
  const Case cases[] = {
      {sendNotFound(pages), 404, "404 Not Found", "<p>The page you requested cannot be found.</p>"},
      {sendNotImplemented(pages), 501, "501 Not Implemented",
       "<p>This server does not support the functionality required to fulfill the "
       "request.</p>"},
      {sendForbidden(pages), 403, "403 Forbidden",
       "<p>The server is not allowed to read the page you requested.</p>"},
      {sendServerError(pages), 500, "500 Internal Server Error",
       "<p>The server could not read the page you requested.</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.code, c.code);
    EXPECT_EQ(c.reply.body(), h_page(settings, c.body, c.title)) << c.code;
    EXPECT_EQ(c.reply.contentType, "") << c.code;
  }
}

}  // namespace
}  // namespace dorvale
