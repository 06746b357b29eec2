#include "app/Serve.h"

#include <memory>

#include "app/Handler.h"
#include "http/HttpServer.h"

namespace dorvale {

void serve(const Settings& settings) {
  // The handler's own copy, shared by every request for the life of the process.
  auto handlerSettings = std::make_shared<const Settings>(settings);
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, 8388608);
  RequestHandler handler = [handlerSettings](const Request& request) {
    return handleHttpRequest(*handlerSettings, request);
  };
  asyncCheck(
      dorvale::serve(server, handlerSettings->port, std::move(handler), handlerSettings->address));
}

}  // namespace dorvale
