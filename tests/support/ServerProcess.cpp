/*
 * Runs a server binary as a child process and lets a test watch it from outside. The constructor
 * gives the child two memory files as its output and error, which the parent can reread whole at
 * any moment, even after the child has ended. Waiting is done by polling: each round checks the
 * child's state, then looks at the captured output or tries a connection, until a deadline. The
 * child's end is recorded once, when it is reaped, and that record decides whether its pid may
 * still be signalled or waited for.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

constexpr auto pollInterval = 2ms;

// Reads errno when called, so it has to come directly after the failing call, before any cleanup
// that could overwrite it.
std::runtime_error systemError(const std::string& call) {
  return std::runtime_error(call + ": " + std::strerror(errno));
}

// Close-on-exec keeps this descriptor out of the executed program; the copies that dup2 makes on 1
// and 2 lack the flag and survive.
int memoryFile(const char* name) {
  int descriptor = ::memfd_create(name, MFD_CLOEXEC);
  if (descriptor < 0) {
    throw systemError("memfd_create");
  }
  return descriptor;
}

// Reads with pread and an offset of its own, because the child's descriptors share the file
// position with this one: moving it would change where the child writes next. 70000 bytes come as
// 65536, then 4464, then 0, which ends the loop. An error other than EINTR also ends it, with the
// text gathered so far.
std::string readWhole(int descriptor) {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(descriptor, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void becomeChild(pid_t parent, const std::vector<char*>& argv,
                              const std::string& workingDirectory, int standardOutput,
                              int standardError, std::optional<uid_t> user) {
  // The signal mask passes through fork and exec, so signals blocked in the test's thread would
  // otherwise stay blocked in the server.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(standardOutput, STDOUT_FILENO) < 0 ||
      ::dup2(standardError, STDERR_FILENO) < 0) {
    ::_exit(126);
  }
  // The server under test gets /dev/null as its input and no stray copy of it, which would
  // count among its descriptors.
  if (input > STDERR_FILENO) {
    ::close(input);
  }
  // Comes before execv, so a relative binary path is resolved from the new directory. A failed
  // setup step exits with 126, a failed execv with 127.
  if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
    ::_exit(126);
  }
  // The user id goes last: once it is dropped, the process may no longer change its groups.
  if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
    ::_exit(126);
  }
  endWithParent(parent);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ProcessEnd& end) {
  return stream << (end.signaled ? "signal " : "exit status ") << end.status;
}

ServerProcess::ServerProcess(std::vector<std::string> arguments, std::string workingDirectory,
                             std::string binary, std::optional<uid_t> user) {
  m_standardOutput = memoryFile("dorvale-stdout");
  m_standardError = memoryFile("dorvale-stderr");
  arguments = withQuietPorts(std::move(arguments));
  arguments.insert(arguments.begin(), std::move(binary));
  // The pointers lead into the strings of `arguments`, so they are gathered only after the last
  // change to that vector, which could move the strings. execv needs the closing null.
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  m_pid = ::fork();
  if (m_pid < 0) {
    throw systemError("fork");
  }
  if (m_pid == 0) {
    becomeChild(parent, argv, workingDirectory, m_standardOutput, m_standardError, user);
  }
}

ServerProcess::~ServerProcess() {
  // Once m_end is set the pid has been reaped and may belong to another process, so it is neither
  // killed nor waited for.
  if (m_pid > 0 && !m_end) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(m_standardOutput);
  ::close(m_standardError);
}

std::string ServerProcess::standardOutput() const {
  return readWhole(m_standardOutput);
}

std::string ServerProcess::standardError() const {
  return readWhole(m_standardError);
}

// The only place that sets m_end. waitpid gives 0 while the child runs and its pid when it has
// just been reaped; later calls stop at m_end and never wait for that pid again.
bool ServerProcess::poll() {
  if (m_end) {
    return false;
  }
  int status = 0;
  pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
  if (reaped != m_pid) {
    return true;
  }
  if (WIFSIGNALED(status)) {
    m_end = ProcessEnd::killedBy(WTERMSIG(status));
  } else {
    m_end = ProcessEnd::exited(WEXITSTATUS(status));
  }
  return false;
}

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state is taken before the output is read: if the child had ended by then, all it wrote
    // is in the text searched next, so its last words are not missed.
    bool running = poll();
    if (standardOutput().find(text) != std::string::npos) {
      return true;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

bool ServerProcess::waitForBanner(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool running = poll();
    std::string output = standardOutput();
    std::size_t pidLine = output.find("PID:           ");
    // The line feed after the PID label shows that the line is complete, not caught halfway
    // through a write.
    if (pidLine != std::string::npos && output.find('\n', pidLine) != std::string::npos) {
      return true;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

bool ServerProcess::waitUntilServing(std::chrono::milliseconds timeout) {
  // One deadline covers both phases, so time spent on the banner is taken from the time left for
  // connecting.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForBanner(timeout)) {
    return false;
  }
  // The server listens before its banner; the connection confirms that the port it names is
  // the one that answers.
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(bannerPort());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // Each attempt takes a new socket. A successful one reaches the server as a connection that
    // closes without sending anything.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    ::close(probe);
    if (connected) {
      return true;
    }
    if (!poll() || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

std::uint16_t ServerProcess::bannerPort() const {
  std::string output = standardOutput();
  std::size_t line = output.find("\nAddress:       http://");
  if (line == std::string::npos) {
    return 0;
  }
  std::size_t end = output.find("/ \n", line);
  std::size_t colon = output.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < line) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(output.substr(colon + 1, end - colon - 1)));
}

void ServerProcess::sendSignal(int signal) {
  // A child that ends just after this check stays unreaped, so its pid cannot yet pass to another
  // process before the kill.
  if (poll()) {
    ::kill(m_pid, signal);
  }
}

std::optional<ProcessEnd> ServerProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls before looking at the clock, so a zero timeout still notices a child that has ended.
  // Further calls return the same recorded end.
  while (poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(pollInterval);
  }
  return m_end;
}

ProcessResult runToEnd(std::vector<std::string> arguments, std::string workingDirectory,
                       std::chrono::milliseconds timeout) {
  ServerProcess process(std::move(arguments), std::move(workingDirectory));
  ProcessResult result;
  // The wait comes first, so the outputs are complete when the child ended in time. After a
  // time-out they hold what was written so far, and the destructor kills the child on return.
  result.end = process.wait(timeout);
  result.standardOutput = process.standardOutput();
  result.standardError = process.standardError();
  return result;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and an empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace dorvale::test
