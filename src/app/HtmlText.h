#pragma once

// Text made safe to stand in HTML markup. Pure functions; the append forms add to a text that
// a caller builds piece by piece.

#include <string>
#include <string_view>

namespace dorvale {

// `text` with &, <, > and " replaced by &amp;, &lt;, &gt; and &quot;; other bytes unchanged.
std::string escapeHtml(std::string_view text);
void appendEscapedHtml(std::string& html, std::string_view text);

// `text` with every ill-formed UTF-8 sequence (each maximal part that cannot begin a valid
// sequence, as browsers decode) replaced by U+FFFD, so a name of any bytes can be shown.
std::string toValidUtf8(std::string_view text);
void appendValidUtf8(std::string& utf8, std::string_view text);

}  // namespace dorvale
