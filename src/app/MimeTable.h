#pragma once

// The table from file name extension to the media type that a file answer names in its
// Content-Type. Built once at start-up; read-only while serving.

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/AsciiText.h"

namespace dorvale {

// Keys are lower case, without a leading dot, and found in any letter case; types are stored as
// given.
using MimeTable = std::unordered_map<std::string, std::string, CaseBlindHash, CaseBlindEqual>;

// A new table holding the built-in rows.
MimeTable newMimetypes();

// Adds the row `ext` -> `mimetype`, both lower-cased (ASCII letters only), replacing any earlier
// type of that key. Raises AssertionDefect when either is empty or all white space.
void registerMimetype(MimeTable& table, std::string_view ext, std::string_view mimetype);

// The type for `ext` (in any letter case, one leading dot dropped), or `defaultType` for a
// missing key.
// The result refers into the table or to `defaultType`.
std::string_view getMimetype(const MimeTable& table, std::string_view ext,
                             std::string_view defaultType);

}  // namespace dorvale
