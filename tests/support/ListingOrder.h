#pragma once

// Listing pages compared whatever order the file system enumerates entries in.

#include <string>
#include <string_view>

namespace dorvale::test {

// `page` with every run of consecutive list-item lines ("<li " at the start of the line, the
// first of a run after two spaces of indentation) sorted, the indentation kept on the run's
// first line. Two listings of the same entries in different enumeration orders give the same
// text; a page whose items differ, are indented elsewhere or lie outside the list does not.
std::string withEntriesSorted(std::string_view page);

}  // namespace dorvale::test
