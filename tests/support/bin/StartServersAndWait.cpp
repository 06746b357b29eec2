// start_servers_and_wait DIRECTORY: a test process that gets killed in the middle of its work.
// It starts every kind of child the tests start (a ServerProcess, a PipedServer, a server
// through end_with_parent, a runInChild child that drops its rights), prints "LABEL PID" lines
// for them, and waits to be killed; left alone, it ends by itself after 30 seconds.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/PipedServer.h"
#include "support/ServerProcess.h"

namespace {

using namespace dorvale::test;

// One write(2) per line, so that a reader never sees half of one; also safe in the forked child.
void printPid(const char* label, pid_t pid) {
  char line[64];
  int length = std::snprintf(line, sizeof line, "%s %d\n", label, static_cast<int>(pid));
  if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) != length) {
    ::_exit(1);
  }
}

// Spawns end_with_parent with dorvale the way a shell or node does, with nothing of this
// program's between fork and exec, and returns its pid once dorvale has printed its banner.
pid_t spawnWrapped(std::string directory) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  std::string parent = std::to_string(::getpid());
  std::string wrapper = DORVALE_END_WITH_PARENT;
  std::string binary = DORVALE_BINARY;
  std::string address = "-a:127.0.0.1";
  std::string port = "-p:0";
  char* argv[] = {wrapper.data(), parent.data(),    binary.data(), address.data(),
                  port.data(),    directory.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, wrapper.c_str(), &actions, nullptr, argv, environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string banner;
  char buffer[4096];
  ssize_t got = 0;
  while (banner.find("PID:") == std::string::npos &&
         (got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
    banner.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  return banner.find("PID:") == std::string::npos ? -1 : pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: start_servers_and_wait DIRECTORY\n", stderr);
    return 2;
  }
  std::string directory = argv[1];
  ServerProcess server({"-a:127.0.0.1", "-p:0", directory});
  PipedServer piped({"-a:127.0.0.1", "-p:0", directory});
  pid_t wrapped = spawnWrapped(directory);
  if (!server.waitUntilServing() || piped.readBanner().find("PID:") == std::string::npos ||
      wrapped < 0) {
    return 1;
  }
  printPid("server", server.pid());
  printPid("piped", piped.pid());
  printPid("wrapped", wrapped);
  // runInChild waits for its child, so it runs beside the wait below; its child dies with this
  // thread, which lasts until the child has been killed at runInChild's limit.
  std::thread worker([] {
    runInChild(becomeUnprivileged, [] {
      printPid("child", ::getpid());
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return std::string();
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(30));
  worker.join();
  return 0;
}
