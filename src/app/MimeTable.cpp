#include "app/MimeTable.h"

#include <array>
#include <utility>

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

constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlankOnly(std::string_view text) {
  for (char c : text) {
    if (!isBlank(c)) {
      return false;
    }
  }
  return true;
}

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    c = toLowerAscii(c);
  }
  return lowered;
}

}  // namespace

MimeTable newMimetypes() {
  MimeTable table;
  table.reserve(std::size(builtinRows) + 1);
  for (const MimeRow& row : builtinRows) {
    table.insert_or_assign(std::string(row.ext), std::string(row.type));
  }
  return table;
}

void registerMimetype(MimeTable& table, std::string_view ext, std::string_view mimetype) {
  if (isBlankOnly(ext)) {
    raise(AssertionDefect("ext argument can not be empty string"));
  }
  if (isBlankOnly(mimetype)) {
    raise(AssertionDefect("mimetype argument can not be empty string"));
  }
  table.insert_or_assign(lowerAscii(ext), lowerAscii(mimetype));
}

std::string_view getMimetype(const MimeTable& table, std::string_view ext,
                             std::string_view defaultType) {
  if (ext.starts_with('.')) {
    ext.remove_prefix(1);
  }
  // Extensions are short; a longer one cannot be a key and is looked up on the heap.
  char buffer[64];
  std::string heapKey;
  std::string_view key;
  if (ext.size() <= sizeof buffer) {
    for (std::size_t i = 0; i < ext.size(); ++i) {
      buffer[i] = toLowerAscii(ext[i]);
    }
    key = std::string_view(buffer, ext.size());
  } else {
    heapKey = lowerAscii(ext);
    key = heapKey;
  }
  auto row = table.find(key);
  if (row == table.end() || row->second.empty()) {
    return defaultType;
  }
  return row->second;
}

}  // namespace dorvale
