#pragma once

// Text made safe to stand in HTML markup. Pure functions that append to a text a caller builds
// piece by piece, as a listing is built.

#include <string>
#include <string_view>

namespace dorvale {

// escapeHtml, appending: `text` with &, <, > and " replaced by &amp;, &lt;, &gt; and &quot;;
// other bytes unchanged.
void appendEscapedHtml(std::string& html, std::string_view text);

// `text` with every ill-formed UTF-8 sequence (each maximal part that cannot begin a valid
// sequence, as browsers decode) replaced by U+FFFD, so a name of any bytes can be shown.
void appendValidUtf8(std::string& utf8, std::string_view text);

// The two in turn, as a name of any bytes is shown: `text` made valid UTF-8 in `scratch`, then
// escaped into `html`. A name of ASCII alone, the usual one, is escaped straight from `text`.
void appendValidEscapedHtml(std::string& html, std::string_view text, std::string& scratch);

}  // namespace dorvale
