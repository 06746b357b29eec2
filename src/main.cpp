#include <exception>
#include <string>
#include <vector>

#include "app/Startup.h"
#include "http/Errors.h"

int main(int argc, char* argv[]) {
  try {
    std::vector<std::string> parameters(argv + 1, argv + argc);
    dorvale::Settings settings = dorvale::startUp(parameters);
    // FIXME: serving replaces this wait once the HTTP server exists.
    dorvale::waitForCtrlC();
  } catch (...) {
    dorvale::reportUnhandledError(std::current_exception());
    return 1;
  }
}
