#pragma once

// The program's one request handler: a file, a directory, or an error page for every request
// that the server has read.

#include "app/Pages.h"
#include "app/Reply.h"
#include "app/Settings.h"
#include "core/Future.h"
#include "http/Request.h"

namespace dorvale {

// Logs `request`, then writes its answer with `respond`: 501 for any method but GET, 404 for a
// path outside the served directory or naming nothing, the directory answer before the file
// answer. A file or directory that exists but cannot be read is answered 403 when the system
// refused access and 500 otherwise; neither page shows the path or the error. Error answers
// borrow their page from `pages`. The file calls go through FileOps, so on the ring the answer
// follows their completion and on epoll it is handed over before this returns. The Future
// completes when the answer is handed to the socket, and fails when the send fails.
// `settings`, `pages` and `request` must outlive it.
Future<void> handleHttpRequest(const Settings& settings, const ErrorPages& pages,
                               const Request& request);

}  // namespace dorvale
