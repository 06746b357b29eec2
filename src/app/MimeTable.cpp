/*
 * Builds the extension table from the built-in rows, lets callers add or replace rows, and looks
 * up types with a fallback.
 */
#include "app/MimeTable.h"

#include <array>
#include <utility>

#include "core/AsciiText.h"
#include "core/Errors.h"

namespace dorvale {
namespace {

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr MimeRow builtinRows[] = {
#include "app/MimeTypes.inc"
};

bool isBlankOnly(std::string_view text) {
  for (char c : text) {
    if (!isAsciiWhitespace(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

MimeTable newMimetypes() {
  MimeTable table;
  // One place beyond the built-in rows, so registering one more type causes no rehash.
  table.reserve(std::size(builtinRows) + 1);
  for (const MimeRow& row : builtinRows) {
    table.insert_or_assign(std::string(row.ext), std::string(row.type));
  }
  return table;
}

// `ext` comes without its dot: a key stored as ".md" would be missed by getMimetype, which looks
// for "md".
void registerMimetype(MimeTable& table, std::string_view ext, std::string_view mimetype) {
  if (isBlankOnly(ext)) {
    raise(AssertionDefect("ext argument can not be empty string"));
  }
  if (isBlankOnly(mimetype)) {
    raise(AssertionDefect("mimetype argument can not be empty string"));
  }
  table.insert_or_assign(toLowerAscii(ext), toLowerAscii(mimetype));
}

std::string_view getMimetype(const MimeTable& table, std::string_view ext,
                             std::string_view defaultType) {
  // Just one dot goes: ".txt" looks for "txt", but "..txt" looks for ".txt".
  if (ext.starts_with('.')) {
    ext.remove_prefix(1);
  }
  auto row = table.find(ext);
  // A row with an empty type counts as missing.
  if (row == table.end() || row->second.empty()) {
    return defaultType;
  }
  return row->second;
}

}  // namespace dorvale
