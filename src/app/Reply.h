#pragma once

// The answer that an answer operation (a file, a directory, an error page) fills for the
// request handler, which writes it on the connection.

#include <cstddef>
#include <optional>
#include <string>

#include "core/OwnedFd.h"
#include "http/HttpCode.h"
#include "http/HttpHeaders.h"

namespace dorvale {

// A body that stays in its file: the open file and the number of bytes of it that go out,
// which fstat gave when it was opened.
struct FileBody {
  OwnedFd file;
  std::size_t size = 0;
};

struct Reply {
  HttpCode code = 0;
  std::string content;           // the body, bytes as they go out; empty when `file` is set
  HttpHeaders headers;           // lower-case mode
  std::optional<FileBody> file;  // the body instead of `content`, for a large file
};

}  // namespace dorvale
