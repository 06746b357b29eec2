#include "support/PipedServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/EndWithParent.h"
#include "support/Ports.h"

namespace dorvale::test {
namespace {

std::runtime_error systemError(const std::string& call) {
  return std::runtime_error(call + ": " + std::strerror(errno));
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void becomeChild(pid_t parent, const std::vector<char*>& argv, int console,
                              int standardError) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(console, STDOUT_FILENO) < 0 ||
      ::dup2(standardError, STDERR_FILENO) < 0) {
    ::_exit(126);
  }
  if (input > STDERR_FILENO) {
    ::close(input);
  }
  endWithParent(parent);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

PipedServer::PipedServer(std::vector<std::string> arguments, int pipeSize) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw systemError("pipe2");
  }
  m_console = ends[0];
  if (pipeSize > 0 && ::fcntl(ends[1], F_SETPIPE_SZ, pipeSize) < 0) {
    ::close(ends[1]);
    throw systemError("F_SETPIPE_SZ");
  }
  m_standardError = ::memfd_create("dorvale-stderr", MFD_CLOEXEC);
  if (m_standardError < 0) {
    ::close(ends[1]);
    throw systemError("memfd_create");
  }
  arguments = withQuietPorts(std::move(arguments));
  arguments.insert(arguments.begin(), DORVALE_BINARY);
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  m_pid = ::fork();
  if (m_pid == 0) {
    becomeChild(parent, argv, ends[1], m_standardError);
  }
  ::close(ends[1]);  // the child holds the only writing end: its end is the stream's
  if (m_pid < 0) {
    throw systemError("fork");
  }
}

PipedServer::~PipedServer() {
  // Once wait has reaped the child, its pid may belong to another process and must not be
  // signalled.
  if (m_pid > 0 && !m_end) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(m_console);
  ::close(m_standardError);
}

bool PipedServer::readOnce(std::chrono::milliseconds wait) {
  pollfd ready = {m_console, POLLIN, 0};
  int found = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (found <= 0) {
    return false;
  }
  char buffer[65536];
  ssize_t got = ::read(m_console, buffer, sizeof buffer);
  if (got <= 0) {
    return false;
  }
  m_read.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string PipedServer::readBanner(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t pidLine = m_read.find("PID:           ");
    // The newline must be in too, since a read can end in the middle of the PID line.
    if (pidLine != std::string::npos && m_read.find('\n', pidLine) != std::string::npos) {
      return m_read;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readOnce(left)) {
      return m_read;
    }
  }
}

std::uint16_t PipedServer::bannerPort() const {
  std::size_t line = m_read.find("\nAddress:       http://");
  std::size_t end = m_read.find("/ \n", line);
  if (line == std::string::npos || end == std::string::npos) {
    return 0;
  }
  std::size_t colon = m_read.rfind(':', end);
  return static_cast<std::uint16_t>(std::stoul(m_read.substr(colon + 1, end - colon - 1)));
}

std::string PipedServer::readUntilQuiet(std::chrono::milliseconds quiet) {
  std::size_t start = m_read.size();
  while (readOnce(quiet)) {
  }
  return m_read.substr(start);
}

std::optional<ProcessEnd> PipedServer::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!m_end) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_end = WIFSIGNALED(status) ? ProcessEnd::killedBy(WTERMSIG(status))
                                  : ProcessEnd::exited(WEXITSTATUS(status));
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return m_end;
}

std::string PipedServer::standardError() const {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    // The child writes through the same file offset; pread leaves it alone, where read would move
    // the place of the child's next write.
    ssize_t got = ::pread(m_standardError, buffer, sizeof buffer, offset);
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace dorvale::test
