#pragma once

// Work run in a forked child of the test process, for cases that need the process to be
// someone else: a user that permission bits apply to (the suite often runs as root), or a
// process whose opens the kernel refuses.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace dorvale::test {

// The unprivileged user that tests drop to.
inline constexpr uid_t nobodyUser = 65534;

// Runs `prepare`, then `work`, in a forked child and returns the text `work` returned; empty
// when `prepare` failed (returned false), the child died or `work` threw. The child never
// returns into the test: its gtest assertions would be lost, so `work` reports through its text.
// Bounded: a child that has not finished after ten seconds is killed, and one whose test
// process ends goes with it.
std::optional<std::string> runInChild(const std::function<bool()>& prepare,
                                      const std::function<std::string()>& work);

// For `prepare`: drops root's rights to nobodyUser's, so that permission bits apply; does
// nothing for a user they already apply to.
bool becomeUnprivileged();

// For `prepare`: from here on every openat(2) of this process fails with `error`
// (a seccomp filter), the only way to see an error such as EPERM from opening a plain file.
bool refuseOpens(int error);

}  // namespace dorvale::test
