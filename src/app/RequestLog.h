#pragma once

// The request log: with logging on, one line per request that reaches the handler.

#include <string>
#include <string_view>

#include "app/Settings.h"
#include "http/Request.h"

namespace dorvale {

// "<time> - <hostname> <method> <path>": the path as received, still percent-encoded, except
// that every byte below 0x20 and 0x7F is written as \x and two lower-case hexadecimal digits,
// so that a request cannot send control sequences to the terminal. Pure.
std::string formatReqInfo(std::string_view timeText, std::string_view hostname,
                          std::string_view method, std::string_view path);

// Writes the log line of `request` to standard output when `settings.logging` is on.
void printReqInfo(const Settings& settings, const Request& request);

}  // namespace dorvale
