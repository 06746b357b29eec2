#include "http/RequestParse.h"

#include <limits>
#include <utility>

#include "core/AsciiText.h"
#include "core/ByteScan.h"
#include "http/HttpHeaders.h"

namespace dorvale {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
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

// The first position from `pos` on that holds one of `stops`, or npos. (find_first_of calls
// memchr once for every byte of the text.)
template <std::size_t N>
std::size_t findFirstOf(std::string_view text, std::size_t pos, const char (&stops)[N]) {
  for (; pos < text.size(); ++pos) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (text[pos] == stops[i]) {
        return pos;
      }
    }
  }
  return std::string_view::npos;
}

std::size_t endOr(std::size_t found, std::string_view text) {
  return found == std::string_view::npos ? text.size() : found;
}

// The path, query and anchor of a target, from `pos`, into a cleared `url`.
void parsePath(std::string_view text, std::size_t pos, Uri& url) {
  std::size_t pathEnd = findAnyOf(text.data(), pos, text.size(), '?', '#');
  url.path.assign(text.substr(pos, pathEnd - pos));
  pos = pathEnd;
  if (pos < text.size() && text[pos] == '?') {
    std::size_t queryEnd = endOr(text.find('#', pos + 1), text);
    url.query.assign(text.substr(pos + 1, queryEnd - pos - 1));
    pos = queryEnd;
  }
  if (pos < text.size() && text[pos] == '#') {
    url.anchor.assign(text.substr(pos + 1));
  }
}

// The scheme and authority of a target into a cleared `url`; where its path begins.
std::size_t parseSchemeAndAuthority(std::string_view text, Uri& url) {
  // Only the second character is looked at: "//host" and "a/b" both pass.
  bool doubleSlash = text.size() >= 2 && text[1] == '/';
  if (!text.empty() && text[0] == '/' && !doubleSlash) {
    return 0;
  }
  std::size_t pos = 0;
  while (pos < text.size() && isSchemeCharacter(text[pos])) {
    ++pos;
  }
  if ((pos == text.size() || text[pos] != ':') && !doubleSlash) {
    return 0;
  }
  url.scheme.assign(text.substr(0, pos));
  if (!doubleSlash) {
    ++pos;  // the ':'
  }
  if (text.substr(pos, 2) != "//") {
    url.opaque = true;
    return pos;
  }
  pos += 2;
  std::size_t authorityEnd = endOr(findFirstOf(text, pos, "/?#"), text);
  if (authorityEnd > pos) {
    parseAuthority(text.substr(pos, authorityEnd - pos), url);
  }
  return authorityEnd;
}

// `url` as a new Uri is, its strings keeping their storage.
void clearUri(Uri& url) {
  url.scheme.clear();
  url.username.clear();
  url.password.clear();
  url.hostname.clear();
  url.port.clear();
  url.path.clear();
  url.query.clear();
  url.anchor.clear();
  url.opaque = false;
  url.isIpv6 = false;
}

}  // namespace

NaturalParse parseSaturatedNatural(std::string_view text, std::size_t start) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::size_t pos = start;
  if (pos >= text.size()) {
    return {};
  }
  if (text[pos] == '+') {
    ++pos;
  }
  if (pos >= text.size() || !isDigit(text[pos])) {
    return {};
  }
  std::int64_t value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    int digit = text[pos] - '0';
    value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    ++pos;
    while (pos < text.size() && text[pos] == '_') {
      ++pos;
    }
  }
  return {pos - start, value};
}

std::optional<std::int64_t> parseContentLength(std::string_view value) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> length;
  for (std::size_t pos = 0;;) {
    pos = skipBlanks(value, pos);
    std::int64_t number = 0;
    std::size_t digitsStart = pos;
    for (; pos < value.size() && isDigit(value[pos]); ++pos) {
      int digit = value[pos] - '0';
      number = number > (largest - digit) / 10 ? largest : number * 10 + digit;
    }
    if (pos == digitsStart || (length && *length != number)) {
      return std::nullopt;
    }
    length = number;
    pos = skipBlanks(value, pos);
    if (pos == value.size()) {
      return length;
    }
    if (value[pos] != ',') {
      return std::nullopt;
    }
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
  NaturalParse minor = parseSaturatedNatural(part, 5 + major.consumed + 1);
  protocol.minor = minor.consumed > 0 ? minor.value : 0;
  return true;
}

HeaderLine splitHeaderLine(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return {line, {}, false, false};
  }
  return {line.substr(0, colon), line.substr(colon + 1), true,
          colon > 0 && isBlank(line[colon - 1])};
}

void appendHeaderValues(const HeaderLine& header, std::vector<std::string>& values) {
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

void appendList(std::string_view line, std::size_t start, std::vector<std::string>& values) {
  std::size_t pos = start;
  while (pos < line.size() && line[pos] != '\r' && line[pos] != '\n') {
    pos = skipWhitespace(line, pos);
    std::size_t end = findAnyOf(line.data(), pos, line.size(), ',', '\r', '\n');
    values.emplace_back(line.substr(pos, end - pos));
    pos = end;
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
    }
  }
}

void parseUri(std::string_view text, Uri& url) {
  clearUri(url);
  parsePath(text, parseSchemeAndAuthority(text, url), url);
  // A mail address is the whole path taken as an authority.
  if (equalsIgnoreCase(url.scheme, "mailto")) {
    std::string address = std::exchange(url.path, {});
    parseAuthority(address, url);
  }
}

void parseAuthority(std::string_view authority, Uri& url) {
  bool inPort = false;
  bool inIpv6 = false;
  for (char c : authority) {
    switch (c) {
      case '@':
        url.password = std::exchange(url.port, {});
        url.username = std::exchange(url.hostname, {});
        inPort = false;
        break;
      case ':':
        if (inIpv6) {
          url.hostname += c;
        } else {
          inPort = true;
        }
        break;
      case '[':
        inIpv6 = true;
        url.isIpv6 = true;
        break;
      case ']':
        inIpv6 = false;
        break;
      default:
        (inPort ? url.port : url.hostname) += c;
    }
  }
}

}  // namespace dorvale
