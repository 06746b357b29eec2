#include "app/Pages.h"

#include "app/Format.h"
#include "app/PageStyle.h"

namespace dorvale {
namespace {

// $1 title (twice), $2 style sheet, $3 body markup, $4 footer. The encoding is declared first:
// a browser looks for it in the first 1024 bytes only, and one that gets the page in pieces
// decodes a title with a folder's non-ASCII name by a guess if the declaration comes after the
// style sheet.
constexpr std::string_view pageTemplate =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\">\n"
    "    <title>$1</title>\n"
    "    <style type=\"text/css\">$2</style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <h1>$1</h1>\n"
    "    $3\n"
    "    $4\n"
    "  </body>\n"
    "</html>\n"
    "  ";

// Where the body markup goes in pageTemplate, and the template's parts before and after it.
constexpr std::string_view contentPlaceholder = "$3";
constexpr std::size_t contentAt = pageTemplate.find(contentPlaceholder);
// Holds the template to a single "$3". A second one would fall into pageAfterContent, where
// h_pageAround would fill it with nothing while h_page repeated the content.
static_assert(contentAt != std::string_view::npos &&
              contentAt == pageTemplate.rfind(contentPlaceholder));
constexpr std::string_view pageBeforeContent = pageTemplate.substr(0, contentAt);
constexpr std::string_view pageAfterContent =
    pageTemplate.substr(contentAt + contentPlaceholder.size());

// $1 product name, $2 version.
constexpr std::string_view footerFormat = "<div id=\"footer\">$1 v$2</div>";

std::string errorPage(const Settings& settings, HttpCode code, std::string_view content) {
  return h_page(settings, content, statusText(code));
}

// `page` must be a stored string, not a temporary, because the reply borrows it. The empty content
// type makes writeReply send no such header.
Reply errorReply(HttpCode code, const std::string& page) {
  return Reply{code, {}, page, {}, std::nullopt, std::nullopt};
}

}  // namespace

std::string h_page(const Settings& settings, std::string_view content, std::string_view title) {
  std::string footer = fillFormat(footerFormat, {settings.name, settings.version});
  return fillFormat(pageTemplate, {title, pageStyle(), content, footer});
}

PageAround h_pageAround(const Settings& settings, std::string_view title) {
  // The empty third argument below holds the place of "$3", so that the footer is still found as
  // "$4" in the second part.
  std::string footer = fillFormat(footerFormat, {settings.name, settings.version});
  std::string_view style = pageStyle();
  // Each part is filled on its own, with every argument of the whole template: a part names
  // only some of them.
  return PageAround{fillFormat(pageBeforeContent, {title, style, {}, footer}),
                    fillFormat(pageAfterContent, {title, style, {}, footer})};
}

ErrorPages newErrorPages(const Settings& settings) {
  // The order is that of the fields of ErrorPages. All four are strings, so a swapped pair would
  // compile and show the wrong page for a status.
  return ErrorPages{
      errorPage(settings, 404, "<p>The page you requested cannot be found.</p>"),
      errorPage(settings, 501,
                "<p>This server does not support the functionality required to fulfill the "
                "request.</p>"),
      errorPage(settings, 403, "<p>The server is not allowed to read the page you requested.</p>"),
      errorPage(settings, 500, "<p>The server could not read the page you requested.</p>"),
  };
}

// The handler also uses this for a path outside the served directory, so the client sees no
// difference from a missing one.
Reply sendNotFound(const ErrorPages& pages) {
  return errorReply(404, pages.notFound);
}

Reply sendNotImplemented(const ErrorPages& pages) {
  return errorReply(501, pages.notImplemented);
}

Reply sendForbidden(const ErrorPages& pages) {
  return errorReply(403, pages.forbidden);
}

Reply sendServerError(const ErrorPages& pages) {
  return errorReply(500, pages.serverError);
}

}  // namespace dorvale
