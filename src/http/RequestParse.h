#pragma once

// The pieces of a request line and of header lines, taken apart. Every function here is pure:
// text in, a small record out; no socket, no loop, no global state. Nothing here raises.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/HttpHeaders.h"

namespace dorvale {

// The third part of a request line as received, and the version numbers read from it.
struct Protocol {
  std::string text;
  std::int64_t major = 0;
  std::int64_t minor = 0;
};

// What the server reads of a request target: its path, exactly as received (no percent escape
// is decoded).
struct Uri {
  std::string path;
};

// A decimal number at `start`: an optional '+', then digits, each digit possibly followed by
// a run of '_'. `consumed` counts every character taken ('+' and '_' included); 0 when no
// digit is there, and `value` is then meaningless. Values past 2^63 - 1 stay at 2^63 - 1.
struct NaturalParse {
  std::size_t consumed = 0;
  std::int64_t value = 0;
};
NaturalParse parseSaturatedNatural(std::string_view text, std::size_t start = 0);

// The body length that a Content-Length field value declares (`value` is all of the line after
// its ':'), read as RFC 9112 section 6 asks, so that no proxy or cache before this server can
// frame the same bytes otherwise: a comma-separated list of one or more decimal numbers, digits
// only (leading zeros allowed), each between optional blanks, all of the same value. Values
// past 2^63 - 1 read 2^63 - 1. Empty for anything else: a sign, an underscore, any other
// character, an empty value or list, numbers that differ.
std::optional<std::int64_t> parseContentLength(std::string_view value);

// The protocol part "HTTP/<major>.<minor>" ("HTTP/" in any letter case; the character after
// the major number is skipped whatever it is, a missing number reads 0), into `protocol`;
// whether the part begins with "HTTP/". A refused part leaves `protocol` empty (text "",
// version 0.0), and the caller refuses the request.
bool parseProtocol(std::string_view part, Protocol& protocol);

// A header line taken apart at its first ':': the name before it (the whole line without
// one), untrimmed and as received, and the value text after it, untrimmed (empty without one).
// `blankBeforeColon`: a blank (space or tab) stands between the name and the ':', which
// RFC 9112 section 5.1 makes a request to refuse: a proxy may read that name otherwise.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
  bool hasColon = false;
  bool blankBeforeColon = false;
};
HeaderLine splitHeaderLine(std::string_view line);

// The values of a header line, appended to a list the caller owns (so that a reader keeps the
// lists' storage from request to request): the comma-separated list after the ':'; for
// "cookie" the whole rest as one value; one empty value when nothing follows the ':' (or there
// is none), unless the name is empty too.
void appendHeaderValues(const HeaderLine& header, HeaderValues& values);

// The comma-separated values of `line` from `start`, appended to `values`: leading whitespace
// of each value is skipped, trailing whitespace kept, and empty values between commas kept.
void appendList(std::string_view line, std::size_t start, HeaderValues& values);

// The path of a request target: "/path?query#anchor", "*", an absolute URI with
// "//authority" (the path after the authority), or an opaque "scheme:rest" (the rest); a
// "mailto:" target has none. Every text gives some path. `url` is filled in place, so that the
// record a connection reuses keeps its string's storage from request to request.
void parseUri(std::string_view text, Uri& url);

}  // namespace dorvale
