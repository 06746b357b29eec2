/*
 * Translates between HttpMethod values and their request-line spellings, both ways through one
 * table.
 */
#include "http/HttpMethod.h"

#include <array>

namespace dorvale {
namespace {

// Indexed by enumerator value, so the order must match HttpMethod: HttpPost is 2 and selects
// "POST".
constexpr std::array<std::string_view, 9> methodNames = {
    "HEAD", "GET", "POST", "PUT", "DELETE", "TRACE", "OPTIONS", "CONNECT", "PATCH",
};

}  // namespace

std::string_view methodName(HttpMethod method) {
  return methodNames[static_cast<std::size_t>(method)];
}

std::optional<HttpMethod> findMethod(std::string_view name) {
  for (std::size_t i = 0; i < methodNames.size(); ++i) {
    if (methodNames[i] == name) {
      return static_cast<HttpMethod>(i);
    }
  }
  return std::nullopt;
}

}  // namespace dorvale
