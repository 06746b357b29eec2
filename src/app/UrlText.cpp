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
[[gnu::always_inline]] inline Replaced nextEncodedByte(std::string_view path, std::size_t from) {
  auto kept = [&](std::size_t at) { return keptBytes[static_cast<unsigned char>(path[at])]; };
  std::size_t at = from;
  // Names are mostly kept bytes: eight lookups with no branch between them, then one test.
  while (at + 8 <= path.size() && (kept(at) & kept(at + 1) & kept(at + 2) & kept(at + 3) &
                                   kept(at + 4) & kept(at + 5) & kept(at + 6) & kept(at + 7))) {
    at += 8;
  }
  while (at < path.size() && kept(at)) {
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

bool isKeptInUrlPath(std::string_view path) {
  return nextEncodedByte(path, 0).at == path.size();
}

std::string percentEncodePath(std::string_view path) {
  std::string url;
  url.reserve(path.size());
  appendPercentEncodedPath(url, path);
  return url;
}

}  // namespace dorvale
