#pragma once

// The start of serving: the one HTTP server with the request handler, on the settings' port and
// address.

#include "app/Settings.h"
#include "http/Request.h"

namespace dorvale {

// Starts the HTTP server on `settings.port` and `settings.address` with the request handler
// bound to a copy of `settings`, prints the banner once the server's socket listens (or its
// bind has failed), and returns with the server's task under way. A failure of the server,
// at bind time or later, is raised from the event loop.
void serve(const Settings& settings);

// The request handler that serve uses: handleHttpRequest over a copy of `settings` and the
// error pages made from them once, here.
RequestHandler newRequestHandler(const Settings& settings);

}  // namespace dorvale
