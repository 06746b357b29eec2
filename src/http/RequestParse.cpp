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

// The path, query and anchor of a target, from `pos`.
Uri parsePath(std::string_view text, std::size_t pos, Uri url) {
  std::size_t pathEnd = findAnyOf(text.data(), pos, text.size(), '?', '#');
  url.path = text.substr(pos, pathEnd - pos);
  if (equalsIgnoreCase(url.scheme, "mailto")) {
    std::string address = std::exchange(url.path, {});
    url = parseAuthority(address, std::move(url));
  }
  pos = pathEnd;
  if (pos < text.size() && text[pos] == '?') {
    std::size_t queryEnd = endOr(text.find('#', pos + 1), text);
    url.query = text.substr(pos + 1, queryEnd - pos - 1);
    pos = queryEnd;
  }
  if (pos < text.size() && text[pos] == '#') {
    url.anchor = text.substr(pos + 1);
  }
  return url;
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

std::optional<Protocol> parseProtocol(std::string_view part) {
  if (part.size() < 5 || !equalsIgnoreCase(part.substr(0, 5), "HTTP/")) {
    return std::nullopt;
  }
  Protocol protocol;
  protocol.text = part;
  NaturalParse major = parseSaturatedNatural(part, 5);
  if (major.consumed > 0) {
    protocol.major = major.value;
  }
  NaturalParse minor = parseSaturatedNatural(part, 5 + major.consumed + 1);
  if (minor.consumed > 0) {
    protocol.minor = minor.value;
  }
  return protocol;
}

bool parseProtocolInto(std::string_view part, Protocol& protocol) {
  // The two versions that clients send, read in place without the general number parse.
  if (part == "HTTP/1.1" || part == "HTTP/1.0") {
    protocol.text.assign(part);
    protocol.major = 1;
    protocol.minor = part[7] - '0';
    return true;
  }
  std::optional<Protocol> parsed = parseProtocol(part);
  protocol = parsed ? std::move(*parsed) : Protocol{};
  return parsed.has_value();
}

std::string_view headerName(std::string_view line) {
  return line.substr(0, line.find(':'));
}

void appendHeaderValues(std::string_view line, std::vector<std::string>& values) {
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon != std::string_view::npos && colon + 1 < line.size()) {
    // A cookie value holds commas of its own (in dates, for one).
    if (equalsIgnoreCase(name, "cookie")) {
      values.emplace_back(line.substr(skipWhitespace(line, colon + 1)));
    } else {
      appendList(line, colon + 1, values);
    }
  } else if (!name.empty()) {
    values.emplace_back();
  }
}

HeaderLine parseHeader(std::string_view line) {
  HeaderLine header;
  header.name = headerName(line);
  appendHeaderValues(line, header.values);
  return header;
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

std::vector<std::string> parseList(std::string_view line, std::size_t start) {
  std::vector<std::string> values;
  appendList(line, start, values);
  return values;
}

Uri parseUri(std::string_view text) {
  Uri url;
  // Only the second character is looked at: "//host" and "a/b" both pass.
  bool doubleSlash = text.size() >= 2 && text[1] == '/';
  if (!text.empty() && text[0] == '/' && !doubleSlash) {
    return parsePath(text, 0, std::move(url));
  }
  std::size_t pos = 0;
  while (pos < text.size() && isSchemeCharacter(text[pos])) {
    ++pos;
  }
  if ((pos == text.size() || text[pos] != ':') && !doubleSlash) {
    return parsePath(text, 0, std::move(url));
  }
  url.scheme = text.substr(0, pos);
  if (!doubleSlash) {
    ++pos;  // the ':'
  }
  if (text.substr(pos, 2) == "//") {
    pos += 2;
    std::size_t authorityEnd = endOr(findFirstOf(text, pos, "/?#"), text);
    if (authorityEnd > pos) {
      url = parseAuthority(text.substr(pos, authorityEnd - pos), std::move(url));
    }
    pos = authorityEnd;
  } else {
    url.opaque = true;
  }
  return parsePath(text, pos, std::move(url));
}

void parseUriInto(std::string_view text, Uri& url) {
  bool doubleSlash = text.size() >= 2 && text[1] == '/';
  if (text.empty() || text[0] != '/' || doubleSlash) {
    url = parseUri(text);
    return;
  }
  // What parsePath makes of an origin form: no scheme, no authority.
  url.scheme.clear();
  url.username.clear();
  url.password.clear();
  url.hostname.clear();
  url.port.clear();
  url.opaque = false;
  url.isIpv6 = false;
  std::size_t pathEnd = findAnyOf(text.data(), 0, text.size(), '?', '#');
  url.path.assign(text.substr(0, pathEnd));
  std::size_t pos = pathEnd;
  url.query.clear();
  if (pos < text.size() && text[pos] == '?') {
    std::size_t queryEnd = endOr(text.find('#', pos + 1), text);
    url.query.assign(text.substr(pos + 1, queryEnd - pos - 1));
    pos = queryEnd;
  }
  url.anchor.clear();
  if (pos < text.size() && text[pos] == '#') {
    url.anchor.assign(text.substr(pos + 1));
  }
}

Uri parseAuthority(std::string_view authority, Uri url) {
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
  return url;
}

}  // namespace dorvale
