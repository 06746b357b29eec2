#include "app/Startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "app/CommandLine.h"
#include "app/Console.h"
#include "app/DirectoryArgument.h"
#include "app/Paths.h"
#include "app/RequestLog.h"
#include "core/Errors.h"
#include "core/RawSocket.h"

namespace dorvale {
namespace {

constexpr std::uint64_t portCount = 65536;

// The probe: a plain socket with address reuse, closed when the port search is over. Without
// address reuse a port that holds only TIME_WAIT leftovers of an earlier run would count as
// busy, and a restarted server would drift to the next port. A port that another socket listens
// on still refuses the bind.
OwnedFd openProbeSocket() {
  OwnedFd probe = createNativeSocket(Blocking::No);
  if (!probe.valid()) {
    raise(newOSError(errno));
  }
  setSockOpt(probe.get(), SO_REUSEADDR, true);
  return probe;
}

int bindAnyAddress(int socket, std::uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return bindAddr(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Taken by the one Ctrl+C that ends the process: with several loops a second interrupt can
// reach another thread while the first is still writing.
std::atomic<bool> exiting = false;

extern "C" void handleCtrlC(int signal) {
  if (exiting.exchange(true)) {
    return;
  }
  // The log lines still waiting for the console come before the line that ends the process.
  // The line that ends the process goes the same way, so that a console that does not read
  // cannot hold it up.
  if (!writeWaitingLogLines(signal, "\nExiting...\n")) {
    exiting.store(false);
    return;  // raised again once the log's queue is consistent
  }
  ::_exit(0);
}

void ignoreBrokenPipes() {
  // A peer that vanishes mid-answer must cost a failed send, not the process.
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

std::uint16_t bindAvailablePort(int socket, std::int64_t port) {
  // Counted in unsigned arithmetic: only the low 16 bits matter, and no requested value, the
  // lowest and highest 64-bit ones included, can overflow the counter.
  auto counter = static_cast<std::uint64_t>(port);
  int lastError = 0;
  for (std::uint64_t tried = 0; tried < portCount; ++tried, ++counter) {
    auto candidate = static_cast<std::uint16_t>(counter % portCount);
    if (bindAnyAddress(socket, candidate) == 0) {
      return getLocalAddr(socket).port;
    }
    lastError = errno;
  }
  std::string info = "no port from ";
  info += std::to_string(port);
  info += " on could be bound";
  raise(newOSError(lastError, info));
}

unsigned coresAvailable() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) {
    return 1;
  }
  return static_cast<unsigned>(std::max(CPU_COUNT(&cores), 1));
}

void raiseOpenFileLimit() {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void installCtrlCHook() {
  struct sigaction action = {};
  action.sa_handler = handleCtrlC;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

Settings startUp(std::span<const std::string> parameters) {
  installFatalSignalHandlers();
  ignoreBrokenPipes();
  raiseOpenFileLimit();
  std::string usage = usageText();
  installCtrlCHook();

  StartupValues initial;
  initial.address = "0.0.0.0";
  initial.www = getCurrentDir();
  CommandLineOutcome outcome = readCommandLine(parameters, std::move(initial), usage);
  writeStandardOutput(outcome.output);
  if (outcome.action == CommandLineAction::Exit) {
    std::exit(outcome.exitStatus);
  }
  StartupValues& values = outcome.values;

  std::uint16_t availablePort = 0;
  {
    OwnedFd probe = openProbeSocket();
    availablePort = bindAvailablePort(probe.get(), values.port);
  }
  // From here until the server binds, another process may take the port.

  Settings settings;
  settings.directory = values.www;
  settings.directoryHandle = openDirectoryHandle(values.www);
  settings.logging = values.logging;
  settings.mimes = newMimetypes();
  registerMimetype(settings.mimes, "htm", "text/html");
  settings.address = values.address;
  settings.port = availablePort;
  settings.workers = values.workers == 0 ? coresAvailable() : values.workers;
  return settings;
}

}  // namespace dorvale
