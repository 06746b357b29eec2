#pragma once

// The HTML pages the program generates, all from one template carrying the built-in style
// sheet, and the error answers built from them.

#include <string>
#include <string_view>

#include "app/Reply.h"
#include "app/Settings.h"

namespace dorvale {

// The page titled `title` (in the title element and the h1 heading) with the body markup
// `content`, the style sheet and the footer naming the product and its version. Neither text
// is escaped here; a caller that shows names escapes them first.
std::string h_page(const Settings& settings, std::string_view content, std::string_view title);

// The page of h_page in two parts, for a caller that makes the body markup piece by piece:
// h_page(settings, content, title) is before + content + after.
struct PageAround {
  std::string before;
  std::string after;
};
PageAround h_pageAround(const Settings& settings, std::string_view title);

// The error pages, each titled with its status text. They depend on the settings alone, so
// they are made once, before serving, and every error answer shows one without a copy.
struct ErrorPages {
  std::string notFound;
  std::string notImplemented;
  std::string forbidden;
  std::string serverError;
};
ErrorPages newErrorPages(const Settings& settings);

// Error answers: the page for the status, borrowed from `pages` (which must outlive the
// reply), and no Content-Type.
Reply sendNotFound(const ErrorPages& pages);        // 404: the path names nothing
Reply sendNotImplemented(const ErrorPages& pages);  // 501: any method but GET
Reply sendForbidden(const ErrorPages& pages);       // 403: the system refused to read
Reply sendServerError(const ErrorPages& pages);     // 500: any other failure to read

}  // namespace dorvale
