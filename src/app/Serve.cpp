#include "app/Serve.h"

#include <memory>

#include "app/Banner.h"
#include "app/Console.h"
#include "app/Handler.h"
#include "app/RequestLog.h"
#include "http/HttpServer.h"

namespace dorvale {

void serve(const Settings& settings) {
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, 8388608);
  // The server's task binds and listens before its first wait, so the banner that follows
  // names a port that takes connections already: a script that connects the moment it reads
  // the banner is never refused. A bind that failed has failed the task instead; its error
  // is raised by the loop's first turn, after the banner, as the port's loss would be.
  Future<void> serving =
      dorvale::serve(server, settings.port, newRequestHandler(settings), settings.address);
  printMessage(genMsg(settings));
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
  return [served](const Request& request) {
    return handleHttpRequest(served->settings, served->pages, request);
  };
}

}  // namespace dorvale
