#pragma once

// A request handler for tests: it answers every request with a one-line account of what
// reached it, so a test sees from the wire what the reader made of its bytes.

#include <string>
#include <string_view>

#include "core/Future.h"
#include "http/Request.h"

namespace dorvale {

// "<METHOD> <path> <protocol text> <major>.<minor> from=<hostname> headers=<count>
// body=<bodySize>", all on one line.
std::string describeRequest(const Request& request);

// Answers 200 with describeRequest(request) as the body.
Future<void> echoRequest(const Request& request);

// The exact bytes of echoRequest's answer for `description`; `connectionLine` (with its line
// end, such as "Connection: close\r\n") is the one the request's keep-alive decision adds.
std::string echoAnswer(std::string_view description, std::string_view connectionLine = "");

}  // namespace dorvale
