/*
 * Prints the broken promise, then ends the process at once without running exit handlers.
 */
#include "support/ChildPromise.h"

#include <cstdio>
#include <cstdlib>

namespace dorvale {

void require(bool kept, const char* promise) {
  if (!kept) {
    std::fprintf(stderr, "broken: %s\n", promise);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace dorvale
