#pragma once

// Console output: every message goes to standard output with one line feed, in one write,
// unbuffered, so that nothing waits in a buffer when the process ends.

#include <string_view>

namespace dorvale {

// Writes `text` to standard output as it is. A closed or broken output is ignored.
void writeStandardOutput(std::string_view text);

// Writes `message` and a line feed to standard output.
void printMessage(std::string_view message);

}  // namespace dorvale
