/*
 * Makes the kernel refuse io_uring submissions on one thread through a seccomp filter, and fills a
 * ring's queue while they are refused.
 */
#include "support/RefusedSubmissions.h"

#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <thread>

#include "core/Errors.h"

namespace dorvale {

bool refuseSubmissionsOnThisThread() {
  // Calls other than io_uring_enter jump 3 ahead to ALLOW. For that one, args[3] holds the flags:
  // with GETEVENTS set it passes, without it fails with EBUSY.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, IORING_ENTER_GETEVENTS, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EBUSY),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

const char* whyNothingCanRefuseTheRing() {
  if (Ring::tryCreate() == nullptr) {
    return "the loop runs on epoll";
  }
  bool refused = false;
  // An installed filter cannot be removed and binds its thread, so the trial runs on one that ends
  // straight after.
  std::thread probe([&] { refused = refuseSubmissionsOnThisThread(); });
  probe.join();
  if (!refused) {
    return "seccomp filters cannot be installed here, so nothing can refuse the ring";
  }
  return nullptr;
}

bool fillTheQueueWhileSubmissionsAreRefused(Ring& ring) {
  for (int queued = 0; queued <= 100'000; ++queued) {
    try {
      ring.poll(SocketTarget{}, POLLIN, Ring::Shots::OneShot);
    } catch (const OSError& error) {
      // Only EBUSY, the filter's own error, counts as refusal; the loop's bound ends it if nothing
      // is ever raised.
      return error.errorCode == EBUSY;
    }
  }
  return false;
}

}  // namespace dorvale
