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

// Error answers: the page for the status, titled with its status text, and an empty header
// table, so that the answer carries no Content-Type.
Reply sendNotFound(const Settings& settings);        // 404: the path names nothing
Reply sendNotImplemented(const Settings& settings);  // 501: any method but GET
Reply sendForbidden(const Settings& settings);       // 403: the system refused to read
Reply sendServerError(const Settings& settings);     // 500: any other failure to read

}  // namespace dorvale
