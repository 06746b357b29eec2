#pragma once

// How many more descriptors the process may take for new connections, from its limit of open
// files and a count of what it holds. Accepting stops short of the limit by a reserve, so that
// the connections already accepted can still open the files of their answers: a server that
// took every descriptor for connections would answer each of them with a failure to read.

#include <cstddef>
#include <limits>
#include <optional>

namespace dorvale {

class DescriptorBudget {
 public:
  // Kept free for answers. A few are enough for any number of connections: while descriptors
  // are short, each request's file is opened, read and closed at once (FileOps.h), so the
  // reserve serves one connection after another.
  static constexpr std::size_t reserve = 4;

  // Counts the descriptors the process holds now, of which `loopHolds` are the loop's own
  // (its sockets, the files of its ring); the others are taken to stay (standard streams, the
  // loop's epoll or ring). Reads RLIMIT_NOFILE once. With `loops` loops in the process, this
  // one's share is a `loops`-th of what the others leave: no loop sees the others' holdings
  // grow, and each keeps its own reserve for its own answers.
  static DescriptorBudget measure(std::size_t loopHolds, std::size_t loops = 1);

  // How many more descriptors the loop may take while it holds `loopHolds`, beyond the
  // reserve; very many without a limit.
  std::size_t spare(std::size_t loopHolds) const {
    if (!m_limit) {
      return std::numeric_limits<std::size_t>::max();
    }
    std::size_t kept = m_others + loopHolds + reserve;
    return kept < *m_limit ? *m_limit - kept : 0;
  }

  // How many of the `loopHolds` descriptors the loop holds are beyond what spare lets it take:
  // those it took into the reserve, to give back.
  std::size_t excess(std::size_t loopHolds) const {
    if (!m_limit) {
      return 0;
    }
    std::size_t kept = m_others + loopHolds + reserve;
    return kept > *m_limit ? kept - *m_limit : 0;
  }

 private:
  DescriptorBudget(std::optional<std::size_t> limit, std::size_t others)
      : m_limit(limit), m_others(others) {}

  std::optional<std::size_t> m_limit;  // empty: RLIM_INFINITY
  std::size_t m_others;
};

// The number of descriptors in the calling thread's table (the process's, unless the thread
// took its own): the entries of /proc/thread-self/fd, or where /proc is not mounted the lowest
// free number (exact while the numbers are taken without gaps).
std::size_t countOpenDescriptors();

}  // namespace dorvale
