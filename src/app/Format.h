#pragma once

// Texts built from fixed formats with numbered placeholders: "$1" is the first argument, "$2"
// the second, and so on. Every placeholder is replaced in one pass over the format, so an
// argument is inserted as it stands and never scanned for placeholders itself.

#include <initializer_list>
#include <string>
#include <string_view>

namespace dorvale {

// `format` with its placeholders replaced by `args`. "$$" stands for one dollar sign. A
// placeholder without an argument, or a dollar sign followed by anything else, raises
// ValueError: formats are constants of the program, so that is a fault of the program.
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args);

// The same text appended to `text`, for callers that build one large text piece by piece.
void appendFormat(std::string& text, std::string_view format,
                  std::initializer_list<std::string_view> args);

}  // namespace dorvale
