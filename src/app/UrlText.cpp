#include "app/UrlText.h"

#include <array>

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

// The listing puts encoded links into markup unescaped: encoding must leave no byte that
// markup escapes.
static_assert(!isKeptInPath('&') && !isKeptInPath('<') && !isKeptInPath('>') && !isKeptInPath('"'));

}  // namespace

void appendPercentEncodedPath(std::string& url, std::string_view path) {
  // Runs of kept bytes go in whole; most names are one run.
  std::size_t copiedUpTo = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    auto byte = static_cast<unsigned char>(path[at]);
    if (keptBytes[byte]) {
      continue;
    }
    url.append(path.data() + copiedUpTo, at - copiedUpTo);
    const char escape[3] = {'%', upperHexDigits[byte >> 4], upperHexDigits[byte & 0x0F]};
    url.append(escape, sizeof escape);
    copiedUpTo = at + 1;
  }
  url.append(path.data() + copiedUpTo, path.size() - copiedUpTo);
}

std::string percentEncodePath(std::string_view path) {
  std::string url;
  url.reserve(path.size());
  appendPercentEncodedPath(url, path);
  return url;
}

}  // namespace dorvale
