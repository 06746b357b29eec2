/*
 * Turns a status code into its text or into a complete status line. One switch holds the texts,
 * and two compile-time passes over the codes build a table of finished lines from it, the first
 * measuring the storage and the second filling it. Lookups of a whole line then read only that
 * table, while lookups of the text alone go through the switch. Both answer an unknown code with
 * an empty view; the variant that returns an owning string falls back to the digits.
 */
#include "http/HttpCode.h"

#include <array>
#include <cstdint>

namespace dorvale {

namespace {

// One line a code reads better than the formatter's three.
// clang-format off
constexpr std::string_view statusTextOf(HttpCode code) {
  switch (code) {
    case 100: return "100 Continue";
    case 101: return "101 Switching Protocols";
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 202: return "202 Accepted";
    case 203: return "203 Non-Authoritative Information";
    case 204: return "204 No Content";
    case 205: return "205 Reset Content";
    case 206: return "206 Partial Content";
    case 300: return "300 Multiple Choices";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 303: return "303 See Other";
    case 304: return "304 Not Modified";
    case 305: return "305 Use Proxy";
    case 307: return "307 Temporary Redirect";
    case 308: return "308 Permanent Redirect";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 406: return "406 Not Acceptable";
    case 407: return "407 Proxy Authentication Required";
    case 408: return "408 Request Timeout";
    case 409: return "409 Conflict";
    case 410: return "410 Gone";
    case 411: return "411 Length Required";
    case 412: return "412 Precondition Failed";
    case 413: return "413 Request Entity Too Large";
    case 414: return "414 Request-URI Too Long";
    case 415: return "415 Unsupported Media Type";
    case 416: return "416 Requested Range Not Satisfiable";
    case 417: return "417 Expectation Failed";
    case 418: return "418 I'm a teapot";
    case 421: return "421 Misdirected Request";
    case 422: return "422 Unprocessable Entity";
    case 426: return "426 Upgrade Required";
    case 428: return "428 Precondition Required";
    case 429: return "429 Too Many Requests";
    case 431: return "431 Request Header Fields Too Large";
    case 451: return "451 Unavailable For Legal Reasons";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    case 505: return "505 HTTP Version Not Supported";
    // The empty view marks an unknown code: both passes skip it, so it takes no room in the table.
    default: return {};
  }
}
// clang-format on

constexpr std::string_view statusLineStart = "HTTP/1.1 ";
constexpr std::string_view lineEnd = "\r\n";
constexpr HttpCode lowestCode = 100;
// The table covers 100 to 599. A code added to the switch outside that range would have a text but
// no status line.
constexpr HttpCode codeSpan = 500;

// Gives the exact length of the text array, so it must add up the same pieces that makeStatusLines
// writes: for code 100 that is 9 + 12 + 2 = 23.
constexpr std::size_t statusLinesSize() {
  std::size_t size = 0;
  for (HttpCode code = lowestCode; code < lowestCode + codeSpan; ++code) {
    if (std::string_view text = statusTextOf(code); !text.empty()) {
      size += statusLineStart.size() + text.size() + lineEnd.size();
    }
  }
  return size;
}

// Every known status line, whole, made by the compiler: an answer's head starts with one copy
// of it rather than three pieces and a switch.
struct StatusLines {
  std::array<char, statusLinesSize()> text{};
  // Offset into text. It stays 0 for an unknown code, just as it is for code 100, so only size
  // tells them apart.
  std::array<std::uint16_t, codeSpan> start{};
  std::array<std::uint8_t, codeSpan> size{};  // 0 for a code without a reason
};

constexpr StatusLines makeStatusLines() {
  StatusLines lines;
  std::size_t at = 0;
  for (HttpCode code = lowestCode; code < lowestCode + codeSpan; ++code) {
    std::string_view text = statusTextOf(code);
    if (text.empty()) {
      continue;
    }
    auto index = static_cast<std::size_t>(code - lowestCode);
    lines.start[index] = static_cast<std::uint16_t>(at);
    for (std::string_view piece : {statusLineStart, text, lineEnd}) {
      for (char c : piece) {
        lines.text[at++] = c;
      }
    }
    // Code 100 fills 0 to 22, so code 101 starts at 23. The longest line has 46 characters, which
    // eight bits hold easily.
    lines.size[index] = static_cast<std::uint8_t>(at - lines.start[index]);
  }
  return lines;
}

constexpr StatusLines statusLines = makeStatusLines();

}  // namespace

std::string_view knownStatusText(HttpCode code) {
  return statusTextOf(code);
}

std::string_view knownStatusLine(HttpCode code) {
  // Unsigned, so that a code below the lowest wraps past the end.
  std::size_t index = static_cast<unsigned>(code) - static_cast<unsigned>(lowestCode);
  // Code 99 wraps to 4294967295 and 600 gives 500, both stopped before an array is indexed; 402
  // gives 302, in range but of size 0.
  if (index >= codeSpan || statusLines.size[index] == 0) {
    return {};
  }
  return {statusLines.text.data() + statusLines.start[index], statusLines.size[index]};
}

std::string statusText(HttpCode code) {
  std::string_view known = knownStatusText(code);
  return known.empty() ? std::to_string(code) : std::string(known);
}

}  // namespace dorvale
