#include "support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <exception>

#include "support/EndWithParent.h"

namespace dorvale::test {

std::optional<std::string> runInChild(const std::function<bool()>& prepare,
                                      const std::function<std::string()>& work) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipeEnds[0]);
    endWithParent(parent);
    int status = 1;
    try {
      if (prepare()) {
        endWithParent(parent);  // `prepare` may have changed the user, which cancels the first
        std::string text = work();
        std::string_view rest = text;
        while (!rest.empty()) {
          ssize_t written = ::write(pipeEnds[1], rest.data(), rest.size());
          if (written <= 0) {
            break;
          }
          rest.remove_prefix(static_cast<std::size_t>(written));
        }
        status = rest.empty() ? 0 : 1;
      }
    } catch (...) {
      status = 1;  // reported to the test as no result
    }
    ::_exit(status);
  }
  ::close(pipeEnds[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{pipeEnds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    char buffer[4096];
    ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  if (timedOut) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

bool becomeUnprivileged() {
  if (::geteuid() != 0) {
    return true;
  }
  // The user goes last: without root's rights the groups could no longer be changed.
  return ::setgroups(0, nullptr) == 0 && ::setgid(nobodyUser) == 0 && ::setuid(nobodyUser) == 0 &&
         ::geteuid() == nobodyUser;
}

bool refuseOpens(int error) {
  // The C library opens through openat(2) alone, open(3) and fopen(3) included.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xFFFF)),
  };
  // On openat the jump skips one instruction, the allowing return, and lands on the errno return.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace dorvale::test
