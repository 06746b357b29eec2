#pragma once

// ASCII character classes and case folding, without the C library's locale: every text this
// program compares or escapes is bytes, and a locale must never change what a byte means.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace dorvale {

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z made a-z; every other byte, UTF-8 included, as it is.
std::string toLowerAscii(std::string_view text);

namespace detail {

inline constexpr std::uint64_t eachByteOnce = 0x0101010101010101ull;

// The eight bytes of `word` with A-Z made a-z, every other byte as it is: a byte is a capital
// when its low seven bits reach 'A' and stay below 'Z' + 1 and its top bit is clear; adding
// to the low seven bits never carries into the next byte.
constexpr std::uint64_t lowerAsciiWord(std::uint64_t word) {
  std::uint64_t low = word & (eachByteOnce * 0x7f);
  std::uint64_t fromA = low + eachByteOnce * (0x80 - 'A');
  std::uint64_t pastZ = low + eachByteOnce * (0x80 - 'Z' - 1);
  std::uint64_t capitals = fromA & ~pastZ & ~word & (eachByteOnce * 0x80);
  return word | (capitals >> 2);
}

// `count` bytes at `at` (up to eight) as a little-endian number.
constexpr std::uint64_t bytesAt(const char* at, std::size_t count) {
  if (!std::is_constant_evaluated() && count == 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::little) {
      return word;
    }
  }
  if (!std::is_constant_evaluated() && count == 4) {
    std::uint32_t half = 0;
    std::memcpy(&half, at, 4);
    if constexpr (std::endian::native == std::endian::little) {
      return half;
    }
  }
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  }
  return word;
}

// A text of fewer than eight bytes as one word that holds each of its bytes, A-Z made a-z: two
// texts of the same such length give the same word exactly when they are equal, letter case
// ignored.
constexpr std::uint64_t shortLowerWord(const char* data, std::size_t size) {
  std::uint64_t word = 0;
  if (size >= 4) {
    word = bytesAt(data, 4) | (bytesAt(data + size - 4, 4) << 32);
  } else if (size > 0) {
    word =
        bytesAt(data, 1) | (bytesAt(data + size / 2, 1) << 8) | (bytesAt(data + size - 1, 1) << 16);
  }
  return lowerAsciiWord(word);
}

// The words of a text of eight bytes or more at `at`, each with A-Z made a-z: eight bytes at a
// time, the last eight overlapping the word before them.
constexpr std::uint64_t longLowerWord(const char* data, std::size_t size, std::size_t at) {
  return lowerAsciiWord(bytesAt(data + (at + 8 < size ? at : size - 8), 8));
}

}  // namespace detail

// Whether `a` and `b` are equal, ASCII letter case ignored. Eight bytes at a time: header
// names and file extensions are compared for every request.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  std::size_t size = a.size();
  if (size != b.size()) {
    return false;
  }
  if (std::is_constant_evaluated()) {
    for (std::size_t i = 0; i < size; ++i) {
      if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
        return false;
      }
    }
    return true;
  }
  if (size < 8) {
    return detail::shortLowerWord(a.data(), size) == detail::shortLowerWord(b.data(), size);
  }
  for (std::size_t at = 0; at < size; at += 8) {
    if (detail::longLowerWord(a.data(), size, at) != detail::longLowerWord(b.data(), size, at)) {
      return false;
    }
  }
  return true;
}

// Hash and equality for the program's hashed tables, which find a key in any letter case. The
// hash takes the text's words as equalsIgnoreCase compares them, each mixed in with a
// multiplication: for keys of a few bytes, a fraction of the cost of std::hash. Both take
// std::string and std::string_view alike, so a lookup needs no temporary string.
struct CaseBlindHash {
  using is_transparent = void;
  constexpr std::size_t operator()(std::string_view text) const noexcept {
    std::size_t size = text.size();
    std::uint64_t hash = 0x9e3779b97f4a7c15ull ^ size;
    auto mix = [&](std::uint64_t word) {
      hash = (hash ^ word) * 0xff51afd7ed558ccdull;
      hash ^= hash >> 32;
    };
    if (size < 8) {
      mix(detail::shortLowerWord(text.data(), size));
    }
    for (std::size_t at = 0; size >= 8 && at < size; at += 8) {
      mix(detail::longLowerWord(text.data(), size, at));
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
