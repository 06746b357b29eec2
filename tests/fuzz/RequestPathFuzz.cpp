// A request path of arbitrary bytes through the decoding, joinPath and the containment test, as
// the handler takes it. What must hold: a path that is accepted lies inside the served
// directory, component by component, with no "." or ".." left in it and no NUL byte; and the
// decoding gives back every byte of a fully percent-encoded name.
//
// The first input byte picks the served directory, so that the root, a trailing separator and
// a directory whose name prefixes a sibling's all take their turn.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/Paths.h"
#include "app/RequestPath.h"

namespace dorvale {
namespace {

constexpr std::string_view directories[] = {"/srv/www", "/srv/www/", "/", "/a/b/c", "/srv/w"};

[[noreturn]] void violated(const char* what, std::string_view path) {
  std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(path.size()),
               path.data());
  std::abort();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t position = 0;
  while (position < path.size()) {
    std::size_t end = path.find('/', position);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > position) {
      parts.push_back(path.substr(position, end - position));
    }
    position = end + 1;
  }
  return parts;
}

void checkResolved(std::string_view directory, std::string_view urlPath) {
  ResolvedPath resolved = resolveRequestPath(directory, urlPath);
  if (!resolved.inside) {
    return;
  }
  const std::string& path = resolved.path;
  if (path.find('\0') != std::string::npos) {
    violated("an accepted path holds a NUL byte", path);
  }
  if (!path.starts_with('/')) {
    violated("an accepted path is not absolute", path);
  }
  std::vector<std::string_view> wanted = components(directory);
  std::vector<std::string_view> got = components(path);
  if (got.size() < wanted.size()) {
    violated("an accepted path lies above the served directory", path);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i < wanted.size() && got[i] != wanted[i]) {
      violated("an accepted path leaves the served directory", path);
    }
    if (got[i] == "." || got[i] == "..") {
      violated("an accepted path keeps a dot component", path);
    }
  }
  if (path.find("//") != std::string::npos) {
    violated("an accepted path keeps an empty component", path);
  }
  // Normalised already: joining it again changes nothing.
  if (joinPath(path, "") != path) {
    violated("an accepted path is not normalised", path);
  }
}

void checkDecoding(std::string_view directory, std::string_view text) {
  ResolvedPath resolved = resolveRequestPath(directory, text);
  if (resolved.path.size() > directory.size() + 1 + text.size()) {
    violated("decoding grew the path", text);
  }
  // Encoded, any name but "." and ".." is one component of the served directory, itself.
  if (text.empty() || text == "." || text == ".." ||
      text.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded = "/";
  for (unsigned char c : text) {
    encoded += '%';
    encoded += hex[c >> 4];
    encoded += hex[c & 15];
  }
  std::string expected(directory);
  if (!expected.ends_with('/')) {
    expected += '/';
  }
  expected += text;
  if (resolveRequestPath(directory, encoded).path != expected) {
    violated("a fully encoded name does not decode to itself", text);
  }
}

}  // namespace
}  // namespace dorvale

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvale;
  if (size == 0) {
    return 0;
  }
  std::string_view directory = directories[data[0] % std::size(directories)];
  std::string_view urlPath(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkResolved(directory, urlPath);
  checkDecoding(directory, urlPath);
  return 0;
}
