#include "app/UrlText.h"

namespace dorvale {
namespace {

constexpr bool isKeptInPath(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

void appendPercentEncodedPath(std::string& url, std::string_view path) {
  constexpr std::string_view hexDigits = "0123456789ABCDEF";
  for (char c : path) {
    if (isKeptInPath(c)) {
      url.push_back(c);
      continue;
    }
    auto byte = static_cast<unsigned char>(c);
    url.push_back('%');
    url.push_back(hexDigits[byte >> 4]);
    url.push_back(hexDigits[byte & 0x0F]);
  }
}

std::string percentEncodePath(std::string_view path) {
  std::string url;
  url.reserve(path.size());
  appendPercentEncodedPath(url, path);
  return url;
}

}  // namespace dorvale
