/*
 * Starts serving with what start-up makes of the parameters, then runs the loop; an exception
 * escaping either is reported and gives exit status 1.
 */
#include <exception>
#include <string>
#include <vector>

#include "app/Serve.h"
#include "app/Startup.h"
#include "core/Dispatcher.h"
#include "core/Errors.h"

int main(int argc, char* argv[]) {
  try {
    std::vector<std::string> parameters(argv + 1, argv + argc);
    dorvale::serve(dorvale::startUp(parameters));
    dorvale::runForever();
  } catch (...) {
    dorvale::reportUnhandledError(std::current_exception());
    return 1;
  }
}
