#pragma once

// The style sheet that every generated page carries inline, with the icon font of the
// listings embedded in it, so that a page needs no second request.

#include <string_view>

namespace dorvale {

// The whole sheet: the icon font's @font-face and the icon classes i-back, i-file and
// i-folder (used with class entypo), then the page layout. Constant; one line per rule.
std::string_view pageStyle();

}  // namespace dorvale
