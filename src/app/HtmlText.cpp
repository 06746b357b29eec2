#include "app/HtmlText.h"

#include <cstdint>

#include "app/ReplacedText.h"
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

// The next byte from `from` on that markup must not hold as it is, and its reference.
Replaced nextMarkupCharacter(std::string_view text, std::size_t from) {
  std::size_t at = findAnyOf(text.data(), from, text.size(), '&', '<', '>', '"');
  if (at == text.size()) {
    return {at, 0, {}};
  }
  return {at, 1, htmlReference(text[at])};
}

// The next ill-formed sequence from `from` on (its maximal subpart), and U+FFFD for it.
Replaced nextIllFormedSequence(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    int length = sequenceLength(text, at);
    if (length < 0) {
      return {at, static_cast<std::size_t>(-length), replacementCharacter};
    }
    at += static_cast<std::size_t>(length);
  }
  return {at, 0, {}};
}

// Eight bytes at a time: this runs over every name of a listing.
bool isAscii(std::string_view text) {
  const char* data = text.data();
  std::size_t size = text.size();
  std::uint64_t any = 0;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    any |= wordAt(data + at);
  }
  for (; at < size; ++at) {
    any |= static_cast<unsigned char>(data[at]);
  }
  return (any & (eachByte * 0x80)) == 0;
}

}  // namespace

void appendEscapedHtml(std::string& html, std::string_view text) {
  appendReplaced<nextMarkupCharacter>(html, text);
}

void appendValidUtf8(std::string& utf8, std::string_view text) {
  if (isAscii(text)) {
    utf8.append(text);  // the usual name, without a look at each sequence
    return;
  }
  appendReplaced<nextIllFormedSequence>(utf8, text);
}

void appendValidEscapedHtml(std::string& html, std::string_view text, std::string& scratch) {
  if (isAscii(text)) {
    appendEscapedHtml(html, text);
    return;
  }
  scratch.clear();
  appendReplaced<nextIllFormedSequence>(scratch, text);
  appendEscapedHtml(html, scratch);
}

}  // namespace dorvale
