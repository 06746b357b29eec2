// The pure parsers of a request on arbitrary text: parseUri above all,
// and beside it parseProtocol, splitHeaderLine with appendHeaderValues, parseSaturatedNatural and
// parseContentLength.
// The first input byte picks the parser; half of all inputs go to parseUri.
//
// What must hold: every part a parser returns is made of the input's own bytes and split
// where its delimiters say, and a number is the saturated value of the digits it consumed.
// A record a connection reuses comes out as a fresh one does, whatever it held before.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/AsciiText.h"
#include "http/HttpHeaders.h"
#include "http/RequestParse.h"

namespace dorvale {
namespace {

[[noreturn]] void violated(const char* what, std::string_view text) {
  std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

void checkUri(std::string_view text) {
  Uri url;
  parseUri(text, url);
  // The record of a connection whose last request had a long path.
  Uri reused;
  parseUri("/an/old/path/longer/than/a/short/string?q#a", reused);
  parseUri(text, reused);
  if (reused.path != url.path) {
    violated("a reused record differs from a fresh one", text);
  }
  if (url.path.find_first_of("?#") != std::string::npos) {
    violated("the path holds a '?' or '#'", text);
  }
  std::size_t pathEnd = text.find_first_of("?#");
  std::string_view beforeQuery = text.substr(0, pathEnd);
  if (!beforeQuery.ends_with(url.path)) {
    violated("the path does not end where the query or anchor begins", text);
  }
  // An origin-form target is its path, query and anchor, nothing else.
  if (text.starts_with('/') && !text.starts_with("//") && url.path != beforeQuery) {
    violated("an origin-form target was not taken as a path", text);
  }
}

void checkProtocol(std::string_view part) {
  Protocol protocol{"HTTP/7.7", 7, 7};
  bool accepted = parseProtocol(part, protocol);
  bool httpPrefix = part.size() >= 5 && equalsIgnoreCase(part.substr(0, 5), "HTTP/");
  if (accepted != httpPrefix) {
    violated("a protocol was accepted or refused against its prefix", part);
  }
  if (accepted && (protocol.text != part || protocol.major < 0 || protocol.minor < 0)) {
    violated("a protocol lost its text or read a negative version", part);
  }
  if (!accepted && (!protocol.text.empty() || protocol.major != 0 || protocol.minor != 0)) {
    violated("a refused protocol left something in the record", part);
  }
}

void checkHeader(std::string_view line) {
  HeaderLine header = splitHeaderLine(line);
  std::string_view name = header.name;
  if (!line.starts_with(name) || name.find(':') != std::string_view::npos) {
    violated("the header name is not the text before the first ':'", line);
  }
  HeaderValues values;
  appendHeaderValues(header, values);
  std::size_t valueBytes = 0;
  for (const std::string& value : values) {
    valueBytes += value.size();
    if (!equalsIgnoreCase(name, "cookie") && value.find(',') != std::string::npos) {
      violated("a listed header value holds a comma", line);
    }
  }
  if (name.size() + valueBytes > line.size()) {
    violated("the header values hold more bytes than the line", line);
  }
}

void checkNatural(std::string_view text) {
  NaturalParse parsed = parseSaturatedNatural(text);
  if (parsed.consumed > text.size()) {
    violated("a number consumed more than the text", text);
  }
  if (parsed.consumed == 0) {
    return;
  }
  // The digits of the consumed span, saturated at 2^63 - 1, must give the same value.
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::int64_t expected = 0;
  for (char c : text.substr(0, parsed.consumed)) {
    if (c >= '0' && c <= '9') {
      __int128 next = static_cast<__int128>(expected) * 10 + (c - '0');
      expected = next > largest ? largest : static_cast<std::int64_t>(next);
    } else if (c != '+' && c != '_') {
      violated("a number consumed a character that is no digit, '+' or '_'", text);
    }
  }
  if (parsed.value != expected) {
    violated("a number was read wrongly", text);
  }
}

// The grammar again, the slow way: split at every comma, trim blanks, all digits, one value.
std::optional<std::int64_t> contentLengthByHand(std::string_view text) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> agreed;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
      piece.remove_suffix(1);
    }
    if (piece.empty()) {
      return std::nullopt;
    }
    __int128 value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
      if (value > largest) {
        value = largest;
      }
    }
    if (agreed && *agreed != static_cast<std::int64_t>(value)) {
      return std::nullopt;
    }
    agreed = static_cast<std::int64_t>(value);
    if (comma == std::string_view::npos) {
      return agreed;
    }
    text.remove_prefix(comma + 1);
  }
}

void checkContentLength(std::string_view text) {
  if (parseContentLength(text) != contentLengthByHand(text)) {
    violated("a Content-Length was framed otherwise than its grammar says", text);
  }
}

}  // namespace
}  // namespace dorvale

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvale;
  if (size == 0) {
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 4:
      checkProtocol(text);
      break;
    case 5:
      checkHeader(text);
      break;
    case 6:
      checkNatural(text);
      break;
    case 7:
      checkContentLength(text);
      break;
    default:
      checkUri(text);
      break;
  }
  return 0;
}
