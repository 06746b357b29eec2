/*
 * Turns pieces of request text into versions, lengths, header values and paths by moving an index
 * over a string_view, with the text's size standing for "not found". The HeaderLine from
 * splitHeaderLine is what appendHeaderValues takes, and it leaves comma-separated values to
 * appendList. Version numbers go through the lenient parseSaturatedNatural, while
 * parseContentLength reads its digits under stricter rules. parseUri gets its starting point from
 * pathStart. Nothing is remembered between calls: results are returned or written into the
 * caller's objects.
 */
#include "http/RequestParse.h"

#include <limits>

#include "core/AsciiText.h"
#include "core/ByteScan.h"
#include "http/HttpHeaders.h"

namespace dorvale {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A number read past 2^63 - 1 stays there.
std::int64_t saturated(std::uint64_t value) {
  // Compared while still unsigned: 2^63 cast directly would come out negative, and a negative
  // length would pass an upper-limit check.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > largest ? largest : value);
}

bool isSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' ||
         c == '.';
}

// The blanks of RFC 9110's optional whitespace: space and horizontal tab, nothing else.
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t skipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isBlank(text[pos])) {
    ++pos;
  }
  return pos;
}

std::size_t skipWhitespace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isAsciiWhitespace(text[pos])) {
    ++pos;
  }
  return pos;
}

// Where the path of a target begins: past its scheme and authority, where it has them; npos for
// a mail address, which has no path.
std::size_t pathStart(std::string_view text) {
  // Only the second character is looked at: "//host" and "a/b" both pass.
  bool doubleSlash = text.size() >= 2 && text[1] == '/';
  if (!text.empty() && text[0] == '/' && !doubleSlash) {
    return 0;
  }
  std::size_t pos = 0;
  while (pos < text.size() && isSchemeCharacter(text[pos])) {
    ++pos;
  }
  // Without a ':' after the scheme characters the whole text is the path: "*" stops the scan at 0
  // and starts there.
  if ((pos == text.size() || text[pos] != ':') && !doubleSlash) {
    return 0;
  }
  if (equalsIgnoreCase(text.substr(0, pos), "mailto")) {
    return std::string_view::npos;
  }
  if (!doubleSlash) {
    ++pos;  // the ':'
  }
  if (text.substr(pos, 2) != "//") {
    return pos;  // opaque: no authority
  }
  return findAnyOf(text.data(), pos + 2, text.size(), '/', '?', '#');
}

}  // namespace

NaturalParse parseSaturatedNatural(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
  }
  DecimalRun run = readDecimalRun(text, pos, DigitGroups::Allowed);
  if (run.consumed == 0) {
    return {};
  }
  // Counted from `start`, so a leading '+' is included: "+12" gives 3. parseProtocol relies on
  // this to find the minor number.
  return {pos + run.consumed - start, saturated(run.value)};
}

std::optional<std::int64_t> parseContentLength(std::string_view value) {
  std::optional<std::int64_t> length;
  for (std::size_t pos = 0;;) {
    pos = skipBlanks(value, pos);
    DecimalRun run = readDecimalRun(value, pos, DigitGroups::Refused);
    // Each later number must equal the first: "5, 5" gives 5, "5, 6" is refused.
    if (run.consumed == 0 || (length && *length != saturated(run.value))) {
      return std::nullopt;
    }
    length = saturated(run.value);
    pos = skipBlanks(value, pos + run.consumed);
    if (pos == value.size()) {
      return length;
    }
    if (value[pos] != ',') {
      return std::nullopt;
    }
    // A comma demands another number: "5," comes round again, finds no digit and is refused.
    ++pos;
  }
}

bool parseProtocol(std::string_view part, Protocol& protocol) {
  // The two versions that clients send, read without the general number parse.
  if (part == "HTTP/1.1" || part == "HTTP/1.0") {
    protocol.text.assign(part);
    protocol.major = 1;
    protocol.minor = part[7] - '0';
    return true;
  }
  if (part.size() < 5 || !equalsIgnoreCase(part.substr(0, 5), "HTTP/")) {
    protocol.text.clear();
    protocol.major = 0;
    protocol.minor = 0;
    return false;
  }
  protocol.text.assign(part);
  NaturalParse major = parseSaturatedNatural(part, 5);
  protocol.major = major.consumed > 0 ? major.value : 0;
  // The 1 steps over the separator: in "http/2.0" the major number takes one character, so the
  // minor is read from 7.
  NaturalParse minor = parseSaturatedNatural(part, 5 + major.consumed + 1);
  protocol.minor = minor.consumed > 0 ? minor.value : 0;
  return true;
}

HeaderLine splitHeaderLine(std::string_view line) {
  std::size_t colon = findAnyOf(line.data(), 0, line.size(), ':');
  if (colon == line.size()) {
    return {line, {}, false, false};
  }
  // Both views point into `line`, whose characters must outlive the record. The test for `colon >
  // 0` keeps a line starting with ':' from reading before its beginning.
  return {line.substr(0, colon), line.substr(colon + 1), true,
          colon > 0 && isBlank(line[colon - 1])};
}

void appendHeaderValues(const HeaderLine& header, HeaderValues& values) {
  if (header.hasColon && !header.value.empty()) {
    // A cookie value holds commas of its own (in dates, for one).
    if (equalsIgnoreCase(header.name, "cookie")) {
      values.emplace_back(header.value.substr(skipWhitespace(header.value, 0)));
    } else {
      appendList(header.value, 0, values);
    }
  } else if (!header.name.empty()) {
    values.emplace_back();
  }
}

void appendList(std::string_view line, std::size_t start, HeaderValues& values) {
  std::size_t pos = start;
  while (pos < line.size() && line[pos] != '\r' && line[pos] != '\n') {
    pos = skipWhitespace(line, pos);
    std::size_t end = findAnyOf(line.data(), pos, line.size(), ',', '\r', '\n');
    values.emplace_back(line.substr(pos, end - pos));
    pos = end;
    // Stepping over the comma may end the loop, so "a," gives one value, whereas "a,,b" gives
    // three, the middle one empty.
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
    }
  }
}

void parseUri(std::string_view text, Uri& url) {
  std::size_t start = pathStart(text);
  if (start == std::string_view::npos) {
    // The record is reused, so without this the previous request's path would remain.
    url.path.clear();
    return;
  }
  std::size_t end = findAnyOf(text.data(), start, text.size(), '?', '#');
  url.path.assign(text.substr(start, end - start));
}

}  // namespace dorvale
