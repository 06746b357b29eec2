#pragma once

// build/dorvale with its standard output a pipe that the test reads only when it chooses, or
// never: a console that does not keep up. Standard error goes to a memory file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ServerProcess.h"

namespace dorvale::test {

class PipedServer {
 public:
  // Starts build/dorvale with `arguments`, standard input from /dev/null. With `pipeSize`, the
  // pipe holds that many bytes (rounded up to a page by the kernel) instead of its default.
  // Throws std::runtime_error on failure. Like ServerProcess's, the child ends with the thread
  // that started it, and "-p:0" becomes a port below the ephemeral range.
  explicit PipedServer(std::vector<std::string> arguments, int pipeSize = 0);
  PipedServer(const PipedServer&) = delete;
  PipedServer& operator=(const PipedServer&) = delete;

  // Kills the child with SIGKILL (a stopped one too) unless it has ended, and reaps it.
  ~PipedServer();

  pid_t pid() const { return m_pid; }

  // Reads the pipe until the five banner lines are in and returns everything read so far;
  // what it holds when the child ends or `timeout` passes first.
  std::string readBanner(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The port of the banner's Address line among what was read; 0 when none is there.
  std::uint16_t bannerPort() const;

  // Reads what the pipe holds and what arrives until nothing has come for `quiet` (or the
  // child closed its end), and returns it.
  std::string readUntilQuiet(std::chrono::milliseconds quiet);

  // Everything read from the pipe so far.
  const std::string& consoleText() const { return m_read; }

  std::string standardError() const;

  // Waits for the child to end; empty when `timeout` passed first.
  std::optional<ProcessEnd> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // One read of what is there within `wait`; false at the end of the stream or on time-out.
  bool readOnce(std::chrono::milliseconds wait);

  pid_t m_pid = -1;
  int m_console = -1;  // the pipe's reading end
  int m_standardError = -1;
  std::string m_read;
  std::optional<ProcessEnd> m_end;
};

}  // namespace dorvale::test
