#pragma once

// The program's one request handler: a file, a directory, or an error page for every request
// that the server has read.

#include <span>

#include "app/Pages.h"
#include "app/Reply.h"
#include "app/Settings.h"
#include "core/Future.h"
#include "http/Request.h"

namespace dorvale {

// The answer for `request`, without writing it: 501 for any method but GET, 404 for a path
// outside the served directory or naming nothing, the directory answer before the file answer.
// A file or directory that exists but cannot be read is answered 403 when the system refused
// access and 500 otherwise; neither page shows the path or the error. Error answers borrow
// their page from `pages`; a small file's bytes are read into `fileBuffer` when they fit.
Reply answerRequest(const Settings& settings, const ErrorPages& pages, const Request& request,
                    std::span<char> fileBuffer = {});

// Logs the request, then writes answerRequest's answer with `respond`; the Future completes
// when the answer is handed to the socket, and fails when the send fails. On the ring the open
// of the file or directory, and a small file's read and close, go through the ring and the
// answer follows their completion; on epoll nothing waits, and the answer is handed over
// before this returns. `settings`, `pages` and `request` must outlive the returned Future.
Future<void> handleHttpRequest(const Settings& settings, const ErrorPages& pages,
                               const Request& request);

}  // namespace dorvale
