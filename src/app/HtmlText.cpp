#include "app/HtmlText.h"

#include <cstdint>

#include "core/ByteScan.h"

namespace dorvale {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;
};

// The length of the well-formed sequence starting at text[at], or, for an ill-formed one, the
// negated length of its maximal subpart (at least one byte). Ranges are those of the Unicode
// table of well-formed UTF-8 byte sequences.
int sequenceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  int length = 0;
  ByteRange second{0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      second = {0xA0, 0xBF};  // no overlong forms
    } else if (lead == 0xED) {
      second = {0x80, 0x9F};  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      second = {0x90, 0xBF};
    } else if (lead == 0xF4) {
      second = {0x80, 0x8F};  // nothing past U+10FFFF
    }
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    std::size_t next = at + static_cast<std::size_t>(i);
    ByteRange range = i == 1 ? second : ByteRange{0x80, 0xBF};
    if (next >= text.size() || byte(next) < range.low || byte(next) > range.high) {
      return -i;
    }
  }
  return length;
}

// The character reference for a byte that markup must not hold as it is, or nothing.
constexpr std::string_view htmlReference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return {};
  }
}

// The position of the first byte from `at` on that htmlReference replaces, or the size.
std::size_t nextEscapedByte(std::string_view text, std::size_t at) {
  return findAnyOf(text.data(), at, text.size(), '&', '<', '>', '"');
}

bool isAscii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) {
    any |= static_cast<unsigned char>(c);
  }
  return any < 0x80;
}

}  // namespace

void appendEscapedHtml(std::string& html, std::string_view text) {
  std::size_t copiedUpTo = 0;
  for (std::size_t at = nextEscapedByte(text, 0); at < text.size();
       at = nextEscapedByte(text, copiedUpTo)) {
    html.append(text.data() + copiedUpTo, at - copiedUpTo);
    html.append(htmlReference(text[at]));
    copiedUpTo = at + 1;
  }
  html.append(text.data() + copiedUpTo, text.size() - copiedUpTo);
}

std::string escapeHtml(std::string_view text) {
  std::string html;
  html.reserve(text.size());
  appendEscapedHtml(html, text);
  return html;
}

void appendValidUtf8(std::string& utf8, std::string_view text) {
  if (isAscii(text)) {
    utf8.append(text);  // the usual name, without a look at each sequence
    return;
  }
  std::size_t copiedUpTo = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    int length = sequenceLength(text, at);
    if (length > 0) {
      at += static_cast<std::size_t>(length);
      continue;
    }
    utf8.append(text.substr(copiedUpTo, at - copiedUpTo));
    utf8.append(replacementCharacter);
    at += static_cast<std::size_t>(-length);
    copiedUpTo = at;
  }
  utf8.append(text.substr(copiedUpTo));
}

std::string toValidUtf8(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  appendValidUtf8(utf8, text);
  return utf8;
}

}  // namespace dorvale
