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

constexpr char toUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with A-Z made a-z; every other byte, UTF-8 included, as it is.
std::string toLowerAscii(std::string_view text);

// The hash of the program's hashed tables: FNV-1a with A-Z taken as a-z, so that every
// spelling of a key hashes alike; for keys of a few bytes, a fraction of the cost of std::hash.
// It takes std::string and std::string_view alike, so a lookup needs no temporary string.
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

}  // namespace dorvale
