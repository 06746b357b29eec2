#include "app/RequestPath.h"

#include <array>
#include <cstdint>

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

void appendDecodedUrl(BoundedText& decoded, std::string_view text) {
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
    if (c == '+') {
      decoded.push_back(' ');
      continue;
    }
    decoded.push_back(c);
  }
}

enum class PathByte : std::uint8_t { Ordinary, Refused, Separator };

// One lookup per byte instead of four comparisons: this runs over every request's path.
constexpr std::array<PathByte, 256> pathBytes = [] {
  std::array<PathByte, 256> table{};
  table[static_cast<unsigned char>('%')] = PathByte::Refused;
  table[static_cast<unsigned char>('+')] = PathByte::Refused;
  table[0] = PathByte::Refused;
  table[static_cast<unsigned char>('/')] = PathByte::Separator;
  return table;
}();

// Whether decoding and normalising leave the request path `path` as it is: absolute, no "%" or
// "+" to decode, no NUL, no empty component ("//") and no component that begins with a dot
// (which rules out "." and ".."; a hidden file merely takes the longer way). A trailing "/"
// may stay.
bool isPlainPath(std::string_view path) {
  if (!path.starts_with('/')) {
    return false;
  }
  const std::size_t size = path.size();
  for (std::size_t i = 0; i < size; ++i) {
    PathByte kind = pathBytes[static_cast<unsigned char>(path[i])];
    if (kind == PathByte::Ordinary) {
      continue;
    }
    if (kind == PathByte::Refused) {
      return false;
    }
    if (i + 1 < size && (path[i + 1] == '/' || path[i + 1] == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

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

std::optional<ResolvedPathView> resolveRequestPathIn(std::span<char> scratch,
                                                     std::string_view directory,
                                                     std::string_view urlPath) {
  std::size_t half = scratch.size() / 2;
  if (isPlainPath(urlPath)) {
    // The usual request: joining comes down to putting the two side by side, and the result
    // lies inside the directory by construction.
    std::string_view head = directory == "/" ? std::string_view() : directory;
    if (head.ends_with('/')) {
      head.remove_suffix(1);
    }
    std::size_t size = head.size() + urlPath.size();
    if (size >= half) {
      return std::nullopt;
    }
    char* joined = scratch.data() + half;
    head.copy(joined, head.size());
    urlPath.copy(joined + head.size(), urlPath.size());
    joined[size] = '\0';
    return ResolvedPathView{{joined, size}, true};
  }
  BoundedText decoded(scratch.first(half));
  appendDecodedUrl(decoded, urlPath);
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

ResolvedPath resolveRequestPath(std::string_view directory, std::string_view urlPath) {
  // Room for any outcome: decoding never lengthens the path, and joining adds at most a
  // separator to the two and a NUL after them.
  std::string scratch(2 * (directory.size() + urlPath.size() + 2), '\0');
  std::optional<ResolvedPathView> resolved = resolveRequestPathIn(scratch, directory, urlPath);
  if (!resolved || !resolved->inside) {
    return ResolvedPath{};
  }
  return ResolvedPath{std::string(resolved->path), true};
}

}  // namespace dorvale
