#pragma once

// Checks for a death test's child, which has no test to report to: it ends with its status.

namespace dorvale {

// Ends the process with status 1, saying on standard error which promise was broken, unless
// `kept`.
void require(bool kept, const char* promise);

}  // namespace dorvale
