#pragma once

// The answer that an answer operation (a file, a directory, an error page) fills for the
// request handler, which writes it on the connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/OwnedFd.h"
#include "http/BodySource.h"
#include "http/HttpCode.h"

namespace dorvale {

// A body that stays in its file: the open file and the number of bytes of it that go out,
// which fstat gave when it was opened.
struct FileBody {
  OwnedFd file;
  std::size_t size = 0;
};

// A body made piece by piece as it goes out, and its length, counted beforehand.
struct StreamedBody {
  std::unique_ptr<BodySource> source;
  std::size_t size = 0;
};

struct Reply {
  HttpCode code = 0;
  std::string content;  // the body made for this answer (a listing, a file read on the heap)
  // Or a body that outlives the answer: a page made at start-up, a file read into a buffer of
  // the caller's. Set only while `content` is empty.
  std::string_view borrowed;
  std::string_view contentType;  // the Content-Type value; none is sent when empty
  std::optional<FileBody> file;  // the body instead of `content`, for a large file
  // Or the body instead of `content`, for a page too large to be held whole while it waits for
  // a slow reader (a big listing).
  std::optional<StreamedBody> streamed;

  // The bytes that go out, unless `file` or `streamed` is set.
  std::string_view body() const { return content.empty() ? borrowed : std::string_view(content); }
};

}  // namespace dorvale
