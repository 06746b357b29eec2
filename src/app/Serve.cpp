#include "app/Serve.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/Banner.h"
#include "app/Console.h"
#include "app/Handler.h"
#include "app/RequestLog.h"
#include "core/DescriptorTable.h"
#include "core/Dispatcher.h"
#include "core/Errors.h"
#include "http/HttpServer.h"

namespace dorvale {
namespace {

constexpr std::int64_t maxBody = 8388608;

// The meeting points of the loops with the main thread: every listening socket is bound (or
// its bind has failed) before the banner, and no loop turns before the banner is out, so that
// a failed bind is reported after it, as with one loop.
struct WorkerStart {
  explicit WorkerStart(unsigned workers) : ownTables(workers - 1), listening(workers) {}
  // Every other loop has its own descriptor table before the first loop opens its sockets and
  // its ring, so that no table holds a copy of another loop's.
  std::latch ownTables;
  std::latch listening;
  std::latch bannerShown{1};
  // The first loop's failure to set up its server (with the port taken, every loop fails
  // alike): the main thread reports it once, after the banner.
  std::mutex failureLock;
  std::exception_ptr failure;

  void failed(std::exception_ptr error) {
    std::lock_guard lock(failureLock);
    if (!failure) {
      failure = std::move(error);
    }
  }
};

[[noreturn]] void endWithReport(std::exception_ptr error) {
  reportUnhandledError(error);
  std::fflush(nullptr);
  std::_Exit(1);
}

// The server of one loop, on this thread. With several loops each has a listening socket of
// its own on the same port, and the kernel spreads new connections over them.
Future<void> startServer(const Settings& settings, ReusePort reusePort, RequestHandler handler) {
  getGlobalDispatcher().descriptorReserve().shareAmong(settings.workers);
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, reusePort, maxBody);
  // Only the request log shows the peer's address.
  server->peerAddresses = settings.logging ? PeerAddress::Wanted : PeerAddress::Unwanted;
  if (settings.logging) {
    server->waiting->setReport(printConnectionsEnded);
  }
  return dorvale::serve(server, settings.port, std::move(handler), settings.address);
}

// The body of every loop's thread but the main one's: its own loop, ring and pools, created on
// first use here, for the life of the process.
void runWorker(std::shared_ptr<const Settings> settings, RequestHandler handler,
               std::shared_ptr<WorkerStart> start) {
  // With one table for all loops, every open, accept and close takes its lock and writes its
  // bitmap, and each loop's core pulls them from the one that wrote last: with four loops of
  // small files that cost 3% of each core (perf: alloc_fd and the ring's close waiting on
  // the table's lock).
  takeOwnDescriptorTable();
  start->ownTables.count_down();
  Future<void> serving;
  bool ready = false;
  try {
    serving = startServer(*settings, ReusePort::Yes, std::move(handler));
    if (failed(serving)) {
      read(serving);  // raises what failed the bind or the listen
    }
    ready = true;
  } catch (...) {
    start->failed(std::current_exception());  // also a loop that could not be set up
  }
  start->listening.count_down();
  if (!ready) {
    // The main thread reports the failure and ends the process; this thread waits for that.
    for (;;) {
      ::pause();
    }
  }
  start->bannerShown.wait();
  asyncCheck(serving);
  runForever();
}

}  // namespace

void serve(const Settings& settings) {
  if (settings.workers <= 1) {
    // The server's task binds and listens before its first wait, so the banner that follows
    // names a port that takes connections already: a script that connects the moment it reads
    // the banner is never refused. A bind that failed has failed the task instead; its error
    // is raised by the loop's first turn, after the banner, as the port's loss would be.
    Future<void> serving = startServer(settings, ReusePort::No, newRequestHandler(settings));
    printMessage(genMsg(settings));
    asyncCheck(serving);
    return;
  }
  // One handler for every loop: what it holds is read-only once serving begins, but for the log
  // console, which takes lines from any thread.
  RequestHandler handler = newRequestHandler(settings);
  auto shared = std::make_shared<const Settings>(settings);
  auto start = std::make_shared<WorkerStart>(settings.workers);
  for (unsigned worker = 1; worker < settings.workers; ++worker) {
    // NOTE: detached: the process ends by _exit, from whichever thread, and never joins them.
    std::thread(runWorker, shared, handler, start).detach();
  }
  start->ownTables.wait();
  Future<void> serving = startServer(settings, ReusePort::Yes, std::move(handler));
  start->listening.arrive_and_wait();
  printMessage(genMsg(settings));
  if (start->failure && !failed(serving)) {
    endWithReport(start->failure);
  }
  start->bannerShown.count_down();
  asyncCheck(serving);
}

RequestHandler newRequestHandler(const Settings& settings) {
  // The handler's own copy of the settings and the pages made from them, shared by every
  // request for the life of the process.
  struct Served {
    Settings settings;
    ErrorPages pages;
    std::unique_ptr<LogConsole> console;  // with logging on
  };
  auto served = std::make_shared<const Served>(
      Served{settings, newErrorPages(settings),
             settings.logging ? std::make_unique<LogConsole>() : nullptr});
  if (served->console && settings.workers > 1) {
    served->console->shareBetweenThreads();
  }
  return [served](const Request& request) {
    return handleHttpRequest(served->settings, served->pages, request);
  };
}

}  // namespace dorvale
