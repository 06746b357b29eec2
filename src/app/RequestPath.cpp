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

template <class Text>
void appendDecodedUrl(Text& decoded, std::string_view text, DecodePlus decodePlus) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hexDigitValue(text[i + 1]);
      int low = hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    if (c == '+' && decodePlus == DecodePlus::On) {
      decoded.push_back(' ');
      continue;
    }
    decoded.push_back(c);
  }
}

}  // namespace

std::string decodeUrl(std::string_view text, DecodePlus decodePlus) {
  std::string decoded;
  decoded.reserve(text.size());
  appendDecodedUrl(decoded, text, decodePlus);
  return decoded;
}

bool isInsideDirectory(std::string_view path, std::string_view directory) {
  // The usual answer at the cost of one comparison: `path` begins with the bytes of
  // `directory` and a separator (or ends there). Normalised paths that differ here may still
  // agree component by component (a directory given with a trailing "/"), so the comparison
  // below decides every other case.
  std::string_view prefix = directory;
  if (prefix.size() > 1 && prefix.ends_with('/')) {
    prefix.remove_suffix(1);
  }
  if (path.starts_with(prefix) &&
      (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/")) {
    return true;
  }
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

std::optional<ResolvedPathView> resolveRequestPathIn(std::span<char> scratch,
                                                     std::string_view directory,
                                                     std::string_view urlPath) {
  std::size_t half = scratch.size() / 2;
  BoundedText decoded(scratch.first(half));
  appendDecodedUrl(decoded, urlPath, DecodePlus::On);
  if (decoded.overflowed()) {
    return std::nullopt;
  }
  if (decoded.view().find('\0') != std::string_view::npos) {
    return ResolvedPathView{};
  }
  BoundedText joined(scratch.subspan(half));
  joinPathInto(joined, directory, decoded);
  if (joined.overflowed()) {
    return std::nullopt;
  }
  return ResolvedPathView{joined, isInsideDirectory(joined, directory)};
}

}  // namespace dorvale
