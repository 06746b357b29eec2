/*
 * Reads /proc afresh at each look and sleeps briefly between looks where a test has to wait for a
 * descriptor count. An empty result means the entry could not be read, and it ends a wait at once.
 * A wait that runs out of time returns the last count, so the caller must still compare it with
 * the bound.
 */
#include "support/ProcessStatus.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace dorvale::test {

std::optional<std::size_t> statusKilobytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that begins with it: "Vm" does not match
    // "VmRSS:".
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      // strtoull skips the blanks and stops before the unit: "VmRSS:   1234 kB" gives 1234.
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> openDescriptors(pid_t pid) {
  DIR* directory = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (directory == nullptr) {
    return std::nullopt;
  }
  std::size_t count = 0;
  while (dirent* entry = ::readdir(directory)) {
    // Leaves out "." and ".."; a process that counts its own descriptors also counts the one
    // opendir holds.
    count += entry->d_name[0] != '.';
  }
  ::closedir(directory);
  return count;
}

std::optional<std::size_t> settledDescriptors(pid_t pid, std::chrono::milliseconds quiet,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::size_t> count = openDescriptors(pid);
  auto sameSince = std::chrono::steady_clock::now();
  while (count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::optional<std::size_t> now = openDescriptors(pid);
    // A changed count starts the quiet time again; a process that has gone makes `count` empty,
    // which ends the loop.
    if (now != count) {
      count = now;
      sameSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - sameSince >= quiet) {
      break;
    }
  }
  return count;
}

std::optional<std::size_t> waitForDescriptorsAtMost(pid_t pid, std::size_t most,
                                                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<std::size_t> count = openDescriptors(pid);
    if (!count || *count <= most || std::chrono::steady_clock::now() >= deadline) {
      return count;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::size_t> waitForDescriptorsAtLeast(pid_t pid, std::size_t least,
                                                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<std::size_t> count = openDescriptors(pid);
    if (!count || *count >= least || std::chrono::steady_clock::now() >= deadline) {
      return count;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t raiseOpenFileLimit(std::size_t wanted) {
  rlimit limit = {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    // The soft limit cannot go above the hard one: 10000 wanted with 1024 soft and 4096 hard gives
    // 4096. The limit is read again afterwards because setrlimit can fail.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace dorvale::test
