/*
 * Lower-cases a whole text byte by byte through the single-character overload, keeping its length.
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

}  // namespace dorvale
