#pragma once

// The time text: a local date and time as yyyy-MM-ddTHH:mm:ss followed by the numeric UTC
// offset, as in 2020-06-01T14:05:09+02:00. Shown by the banner and the request log.

#include <cstdint>
#include <string>

namespace dorvale {

// The time text of the instant `unixSeconds` (seconds since 1970-01-01T00:00:00 UTC) seen at
// `offsetSeconds` east of UTC. A year above 9999 is written "+" and all its digits; the
// offset's own seconds are dropped; UTC reads "+00:00", never "Z". Pure.
std::string formatTimeText(std::int64_t unixSeconds, std::int64_t offsetSeconds);

// The time text of the current moment in the local time zone, daylight saving included.
std::string nowTimeText();

}  // namespace dorvale
