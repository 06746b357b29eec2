#include "app/UrlText.h"

#include <array>

#include "app/ReplacedText.h"
#include "core/AsciiText.h"

namespace dorvale {
namespace {

constexpr bool isKeptInPath(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

constexpr auto keptBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    table[byte] = isKeptInPath(static_cast<char>(byte));
  }
  return table;
}();

// "%" and two upper-case hexadecimal digits for each byte value, three characters a byte.
constexpr auto percentEscapes = [] {
  std::array<char, 256 * 3> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    table[byte * 3] = '%';
    table[byte * 3 + 1] = upperHexDigits[byte >> 4];
    table[byte * 3 + 2] = upperHexDigits[byte & 0x0F];
  }
  return table;
}();

// The listing puts encoded links into markup unescaped: encoding must leave no byte that
// markup escapes.
static_assert(!isKeptInPath('&') && !isKeptInPath('<') && !isKeptInPath('>') && !isKeptInPath('"'));

// The next byte from `from` on that a path may not hold as it is, and its escape.
Replaced nextEncodedByte(std::string_view path, std::size_t from) {
  std::size_t at = from;
  while (at < path.size() && keptBytes[static_cast<unsigned char>(path[at])]) {
    ++at;
  }
  if (at == path.size()) {
    return {at, 0, {}};
  }
  auto byte = static_cast<unsigned char>(path[at]);
  return {at, 1, std::string_view(percentEscapes.data() + byte * 3, 3)};
}

}  // namespace

void appendPercentEncodedPath(std::string& url, std::string_view path) {
  appendReplaced<nextEncodedByte>(url, path);
}

std::string percentEncodePath(std::string_view path) {
  std::string url;
  url.reserve(path.size());
  appendPercentEncodedPath(url, path);
  return url;
}

}  // namespace dorvale
