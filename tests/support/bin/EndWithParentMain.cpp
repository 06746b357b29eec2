// end_with_parent PARENT-PID PROGRAM [ARGUMENT...]: becomes PROGRAM, killed when PARENT-PID (the
// process that started this one) ends. For the tests driven by a shell or by node, which cannot
// ask for that between fork and exec themselves: a server that real_clients.sh or the browser
// tests start goes with them even when they are killed with SIGKILL.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/EndWithParent.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  long parent = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
  if (parent <= 0 || *end != '\0') {
    std::fputs("usage: end_with_parent PARENT-PID PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  dorvale::test::endWithParent(static_cast<pid_t>(parent));
  ::execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
