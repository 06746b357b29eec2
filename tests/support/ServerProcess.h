#pragma once

// A child process of build/dorvale for end-to-end tests: started with given arguments in a
// given directory, its standard output and error captured whole, stopped by its own pid.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dorvale::test {

using namespace std::chrono_literals;

// How a process ended: its exit status, or the signal that ended it.
struct ProcessEnd {
  bool signaled = false;
  int status = 0;  // exit status, or signal number when `signaled`

  static ProcessEnd exited(int exitStatus) { return {false, exitStatus}; }
  static ProcessEnd killedBy(int signal) { return {true, signal}; }
  bool operator==(const ProcessEnd&) const = default;
};

// For test failure messages: "exit status 1" or "signal 9".
std::ostream& operator<<(std::ostream& stream, const ProcessEnd& end);

class ServerProcess {
 public:
  // Starts `binary` (by default build/dorvale) with `arguments`, in `workingDirectory` (empty:
  // the test's own), standard input from /dev/null. Output goes to memory files, so a child
  // that writes a lot never blocks on a full pipe. Throws std::runtime_error on failure.
  // With `user`, the child drops to that user id (and group id) before exec. An argument "-p:0"
  // is given as a port below the ephemeral range (see withQuietPorts).
  // The child is killed when the calling thread ends (see endWithParent): start servers from the
  // test's own thread, or from one that outlives them.
  explicit ServerProcess(std::vector<std::string> arguments, std::string workingDirectory = "",
                         std::string binary = DORVALE_BINARY,
                         std::optional<uid_t> user = std::nullopt);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Kills the child with SIGKILL if it still runs and reaps it.
  ~ServerProcess();

  pid_t pid() const { return m_pid; }

  // Everything the child has written so far.
  std::string standardOutput() const;
  std::string standardError() const;

  // Waits until standard output holds the five banner lines; false when the child ended or
  // `timeout` passed first.
  bool waitForBanner(std::chrono::milliseconds timeout = 10s);

  // Waits for the banner, then until the banner's port accepts a connection on 127.0.0.1;
  // false when the child ended or time ran out first.
  bool waitUntilServing(std::chrono::milliseconds timeout = 10s);

  // The port of the banner's Address line; 0 before the banner is there.
  std::uint16_t bannerPort() const;

  // Sends `signal` to the child by its pid (nothing once it has been reaped).
  void sendSignal(int signal);

  // Waits for the child to end; empty when `timeout` passed first (the child then still runs).
  std::optional<ProcessEnd> wait(std::chrono::milliseconds timeout = 10s);

  // Waits until standard output holds `text`; false when the child ended or time ran out.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);

 private:
  bool poll();  // reaps the child if it ended; true while it runs

  pid_t m_pid = -1;
  int m_standardOutput = -1;
  int m_standardError = -1;
  std::optional<ProcessEnd> m_end;
};

// What a run to the end left: both outputs and how the process ended.
struct ProcessResult {
  std::string standardOutput;
  std::string standardError;
  std::optional<ProcessEnd> end;  // empty when it did not end in time (it is then killed)
};

// Runs build/dorvale with `arguments` to its end, for cases that exit by themselves.
ProcessResult runToEnd(std::vector<std::string> arguments, std::string workingDirectory = "",
                       std::chrono::milliseconds timeout = 10s);

// `text` split at line feeds; a final line feed gives no empty last line.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace dorvale::test
