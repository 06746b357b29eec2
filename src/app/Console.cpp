#include "app/Console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace dorvale {

void writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void printMessage(std::string_view message) {
  std::string line(message);
  line += '\n';
  writeStandardOutput(line);
}

}  // namespace dorvale
