#include "app/Serve.h"

#include <memory>

#include "app/Handler.h"
#include "http/HttpServer.h"

namespace dorvale {

void serve(const Settings& settings) {
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, 8388608);
  asyncCheck(dorvale::serve(server, settings.port, newRequestHandler(settings), settings.address));
}

RequestHandler newRequestHandler(const Settings& settings) {
  // The handler's own copy of the settings and the pages made from them, shared by every
  // request for the life of the process.
  struct Served {
    Settings settings;
    ErrorPages pages;
  };
  auto served = std::make_shared<const Served>(Served{settings, newErrorPages(settings)});
  return [served](const Request& request) {
    return handleHttpRequest(served->settings, served->pages, request);
  };
}

}  // namespace dorvale
