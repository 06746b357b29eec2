#pragma once

// Text made safe to stand in a URL path.

#include <string>
#include <string_view>

namespace dorvale {

// `path` with every byte other than A-Z, a-z, 0-9, "-", ".", "_", "~" and "/" written as "%"
// and two upper-case hexadecimal digits, so that a link reaches the name it was made from
// (a+b.txt gives a%2Bb.txt, x#y.txt gives x%23y.txt). The result holds none of the bytes that
// HTML escapes (&, <, >, "), so it stands in markup as it is.
std::string percentEncodePath(std::string_view path);
void appendPercentEncodedPath(std::string& url, std::string_view path);

// Whether percent-encoding leaves `path` as it is. Such a text is ASCII and holds no byte that
// HTML escapes either: a listing puts a name of it into both its link and its label unchanged.
bool isKeptInUrlPath(std::string_view path);

}  // namespace dorvale
