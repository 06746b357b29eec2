#pragma once

// The request methods that request lines may name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorvale {

enum class HttpMethod : std::uint8_t {
  HttpHead,
  HttpGet,
  HttpPost,
  HttpPut,
  HttpDelete,
  HttpTrace,
  HttpOptions,
  HttpConnect,
  HttpPatch,
};

// The method's name as a request line spells it: "HEAD", "GET", ...
std::string_view methodName(HttpMethod method);

// The method spelt exactly `name` (letter case significant), or nothing.
std::optional<HttpMethod> findMethod(std::string_view name);

}  // namespace dorvale
