#pragma once

// What /proc tells about another process: its memory figures and its open descriptors, for
// tests that watch a server under load.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace dorvale::test {

// A "kB" line of /proc/PID/status, such as "VmRSS" or "VmHWM", in kilobytes; empty when the
// process or the line is not there.
std::optional<std::size_t> statusKilobytes(pid_t pid, std::string_view field);

// The number of entries in /proc/PID/fd; empty when the process is not there.
std::optional<std::size_t> openDescriptors(pid_t pid);

// The number of `pid`'s descriptors once it has stayed the same for `quiet` (at most `limit`
// of waiting): a server that has just closed a connection may not have seen its end yet.
std::optional<std::size_t> settledDescriptors(
    pid_t pid, std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
    std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits until `pid` holds at most `most` descriptors; the last count seen (empty when the
// process is gone).
std::optional<std::size_t> waitForDescriptorsAtMost(
    pid_t pid, std::size_t most, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits until `pid` holds at least `least` descriptors; the last count seen (empty when the
// process is gone).
std::optional<std::size_t> waitForDescriptorsAtLeast(
    pid_t pid, std::size_t least, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Raises this process's soft limit of open files towards `wanted` (at most the hard limit);
// the soft limit in force afterwards.
std::size_t raiseOpenFileLimit(std::size_t wanted);

// True in a build with AddressSanitizer, whose quarantine and shadow memory make resident
// sizes meaningless as figures of the program's own.
constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

}  // namespace dorvale::test
