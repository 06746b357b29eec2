#pragma once

// The table from file name extension to the media type that a file answer names in its
// Content-Type. Built once at start-up; read-only while serving.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/AsciiText.h"

namespace dorvale {

// Hashes std::string and std::string_view alike, so a lookup needs no temporary string; every
// file answer pays for one. Keys and looked-up extensions are lower case, so the hash's folding
// of letter case changes nothing here.
struct MimeKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(hashIgnoringCase(key));
  }
};

// Keys are lower case, without a leading dot; types are stored as given.
using MimeTable = std::unordered_map<std::string, std::string, MimeKeyHash, std::equal_to<>>;

// A new table holding the built-in rows.
MimeTable newMimetypes();

// Adds the row `ext` -> `mimetype`, both lower-cased (ASCII letters only), replacing any earlier
// type of that key. Raises AssertionDefect when either is empty or all white space.
void registerMimetype(MimeTable& table, std::string_view ext, std::string_view mimetype);

// The type for `ext` (lower-cased, one leading dot dropped), or `defaultType` for a missing key.
// The result refers into the table or to `defaultType`.
std::string_view getMimetype(const MimeTable& table, std::string_view ext,
                             std::string_view defaultType);

}  // namespace dorvale
