#include "core/DescriptorBudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace dorvale {

DescriptorBudget DescriptorBudget::measure(std::size_t loopHolds, std::size_t loops) {
  std::size_t held = countOpenDescriptors();
  std::size_t others = held > loopHolds ? held - loopHolds : 0;
  std::optional<std::size_t> limit;
  rlimit openFiles = {};
  if (::getrlimit(RLIMIT_NOFILE, &openFiles) == 0 && openFiles.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<std::size_t>(openFiles.rlim_cur);
    if (loops > 1 && *limit > others) {
      limit = others + (*limit - others) / loops;
    }
  }
  return DescriptorBudget(limit, others);
}

std::size_t countOpenDescriptors() {
  // The calling thread's table: a loop on a thread of its own may hold one apart from the
  // process's first thread (takeOwnDescriptorTable), which /proc/self would show.
  if (DIR* directory = ::opendir("/proc/thread-self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
      count += entry->d_name[0] != '.';
    }
    ::closedir(directory);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor is listed too
  }
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowestFree < 0) {
    return 0;  // none free at all: the limit itself will say so at the next accept
  }
  ::close(lowestFree);
  return static_cast<std::size_t>(lowestFree);
}

}  // namespace dorvale
