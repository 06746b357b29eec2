/*
 * Writes a text through repeated write(2) calls, dropping what each one took, until nothing
 * remains or a call makes no progress.
 */
#include "core/WriteAll.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dorvale {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace dorvale
