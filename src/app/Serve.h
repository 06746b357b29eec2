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
// With `settings.workers` above 1, as many loops serve, this thread's and one on each thread
// started here, every one with its own listening socket (SO_REUSEPORT) and one handler shared
// by all; the banner waits until every socket listens. A bind that fails on any of them is
// reported once, after the banner, and ends the process; a failure of any loop later ends it
// from that loop's thread.
void serve(const Settings& settings);

// The request handler that serve uses: handleHttpRequest over a copy of `settings` and the
// error pages made from them once, here.
RequestHandler newRequestHandler(const Settings& settings);

}  // namespace dorvale
