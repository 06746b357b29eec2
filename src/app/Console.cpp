/*
 * Passes text to writeAll on the standard output descriptor; printMessage builds the whole line
 * first, for one call.
 */
#include "app/Console.h"

#include <unistd.h>

#include <string>

#include "core/WriteAll.h"

namespace dorvale {

void writeStandardOutput(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void printMessage(std::string_view message) {
  std::string line(message);
  line += '\n';
  writeStandardOutput(line);
}

}  // namespace dorvale
