#include "http/Errors.h"

int main() {
  dorvale::installFatalSignalHandlers();
  return 0;
}
