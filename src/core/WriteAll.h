#pragma once

// Blocking output to a descriptor that is no socket of the loop: standard output and error.

#include <string_view>

namespace dorvale {

// Writes the whole of `text` to `fd`, again after a short write or EINTR. A closed or broken
// output ends it without a word: nothing is left to report such a failure on. Only write(2):
// a signal handler may call it.
void writeAll(int fd, std::string_view text);

}  // namespace dorvale
