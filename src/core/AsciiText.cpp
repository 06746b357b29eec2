/*
 * Lower-cases whole texts byte by byte and reads decimal runs whose value saturates instead of
 * wrapping.
 */
#include "core/AsciiText.h"

namespace dorvale {

std::string toLowerAscii(std::string_view text) {
  std::string result(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    result[i] = toLowerAscii(text[i]);
  }
  return result;
}

DecimalRun readDecimalRun(std::string_view text, std::size_t start, DigitGroups groups) {
  constexpr std::uint64_t largest = ~std::uint64_t{0};
  std::uint64_t value = 0;
  std::size_t pos = start;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // The test comes before the multiplication, so nothing wraps: at 1844674407370955161 a digit 5
    // still fits, and a 6 gives 2^64 - 1.
    value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    ++pos;
    while (groups == DigitGroups::Allowed && pos < text.size() && text[pos] == '_') {
      ++pos;
    }
  }
  return {pos - start, value};
}

}  // namespace dorvale
