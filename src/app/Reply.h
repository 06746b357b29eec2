#pragma once

// The answer that an answer operation (a file, a directory, an error page) fills for the
// request handler, which writes it on the connection.

#include <string>

#include "http/HttpCode.h"
#include "http/HttpHeaders.h"

namespace dorvale {

struct Reply {
  HttpCode code = 0;
  std::string content;  // the body, bytes as they go out
  HttpHeaders headers;  // lower-case mode
};

}  // namespace dorvale
