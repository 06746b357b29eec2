#include "app/RequestPath.h"

#include "app/Paths.h"
#include "core/AsciiText.h"

namespace dorvale {
namespace {

// The next component of `path` from `position` on, skipping separators; empty at the end.
std::string_view nextComponent(std::string_view path, std::size_t& position) {
  while (position < path.size() && path[position] == '/') {
    ++position;
  }
  std::size_t start = position;
  while (position < path.size() && path[position] != '/') {
    ++position;
  }
  return path.substr(start, position - start);
}

}  // namespace

std::string decodeUrl(std::string_view text, DecodePlus decodePlus) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hexDigitValue(text[i + 1]);
      int low = hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    if (c == '+' && decodePlus == DecodePlus::On) {
      decoded += ' ';
      continue;
    }
    decoded += c;
  }
  return decoded;
}

bool isInsideDirectory(std::string_view path, std::string_view directory) {
  std::size_t pathPosition = 0;
  std::size_t directoryPosition = 0;
  for (;;) {
    std::string_view wanted = nextComponent(directory, directoryPosition);
    if (wanted.empty()) {
      return true;
    }
    if (nextComponent(path, pathPosition) != wanted) {
      return false;
    }
  }
}

ResolvedPath resolveRequestPath(std::string_view directory, std::string_view urlPath) {
  std::string decoded = decodeUrl(urlPath, DecodePlus::On);
  if (decoded.find('\0') != std::string::npos) {
    return ResolvedPath{};
  }
  ResolvedPath resolved;
  resolved.path = joinPath(directory, decoded);
  resolved.inside = isInsideDirectory(resolved.path, directory);
  return resolved;
}

}  // namespace dorvale
