#pragma once

// HTTP status codes and the texts that follow "HTTP/1.1 " in a status line.

#include <string>
#include <string_view>

namespace dorvale {

using HttpCode = int;

// "404 Not Found" for the 48 codes this program knows; the decimal digits alone ("402") for
// any other code.
std::string statusText(HttpCode code);

// The text of one of the 48 known codes, or an empty view for any other code. Needs no
// allocation, for writers of status lines.
std::string_view knownStatusText(HttpCode code);

// The whole status line of one of the 48 known codes, "HTTP/1.1 404 Not Found\r\n", or an
// empty view for any other code.
std::string_view knownStatusLine(HttpCode code);

}  // namespace dorvale
