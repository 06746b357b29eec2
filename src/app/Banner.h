#pragma once

// The five-line start-up banner and the quoting of the directory it shows.

#include <string>
#include <string_view>

#include "app/Settings.h"

namespace dorvale {

// `text` as a POSIX shell would need it written: '' for the empty text; unchanged when made
// only of ASCII letters, digits and @%+=:,./_-; otherwise in single quotes, each ' inside
// written as '"'"'.
std::string quoteShell(std::string_view text);

// The banner for `settings` with the given time text and process id, without a final line
// feed: name and version, then the Address, Directory, Current Time and PID lines.
std::string genMsg(const Settings& settings, std::string_view timeText, long processId);

// The banner at the current moment, for this process.
std::string genMsg(const Settings& settings);

}  // namespace dorvale
