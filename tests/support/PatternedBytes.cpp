#include "support/PatternedBytes.h"

#include <cstdint>

namespace dorvale::test {

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

}  // namespace dorvale::test
