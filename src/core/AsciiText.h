#pragma once

// ASCII character classes and case folding, without the C library's locale: every text this
// program compares or escapes is bytes, and a locale must never change what a byte means.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvale {

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z made a-z; every other byte, UTF-8 included, as it is.
std::string toLowerAscii(std::string_view text);

// Whether `a` and `b` are equal, ASCII letter case ignored.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// Hash and equality for the program's hashed tables, which find a key in any letter case. The
// hash is FNV-1a with A-Z taken as a-z: for keys of a few bytes, a fraction of the cost of
// std::hash. Both take std::string and std::string_view alike, so a lookup needs no temporary
// string.
struct CaseBlindHash {
  using is_transparent = void;
  constexpr std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
      hash = (hash ^ static_cast<unsigned char>(toLowerAscii(c))) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
  }
};

struct CaseBlindEqual {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const noexcept {
    return equalsIgnoreCase(a, b);
  }
};

// isspace of the C locale: space, tab, LF, VT, FF and CR.
constexpr bool isAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whether a run of '_' may follow each digit of a decimal number (digit groups: "1_000").
enum class DigitGroups : std::uint8_t { Refused, Allowed };

// The decimal digits from `start` of `text`: how many bytes they span (0 without a digit at
// `start`, and `value` is then 0) and their value, which stays at 2^64 - 1 past it. The one
// reader of decimal numbers, for request heads and the command line alike.
struct DecimalRun {
  std::size_t consumed = 0;
  std::uint64_t value = 0;
};
DecimalRun readDecimalRun(std::string_view text, std::size_t start, DigitGroups groups);

}  // namespace dorvale
