/*
 * Splits a page at its newlines, sorts each run of list-item lines in place and joins the lines
 * again, so the text between runs stays where it was.
 */
#include "support/ListingOrder.h"

#include <algorithm>
#include <vector>

namespace dorvale::test {

std::string withEntriesSorted(std::string_view page) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = page.find('\n', start);
    // A length of npos takes the rest, so a page ending in '\n' yields a last empty line and gets
    // that newline back when joined.
    lines.emplace_back(page.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  auto isItem = [](const std::string& line) { return line.starts_with("<li "); };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool indentedFirst = lines[i].starts_with("  <li ");
    if (!indentedFirst && !isItem(lines[i])) {
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && isItem(lines[end])) {
      ++end;
    }
    // A space sorts before '<', so with its indentation this line would stay first whatever it
    // holds; the two spaces go back to whichever line then leads the run.
    if (indentedFirst) {
      lines[i].erase(0, 2);
    }
    std::sort(lines.begin() + static_cast<std::ptrdiff_t>(i),
              lines.begin() + static_cast<std::ptrdiff_t>(end));
    if (indentedFirst) {
      lines[i].insert(0, "  ");
    }
    i = end - 1;
  }
  std::string sorted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    sorted += (i > 0 ? "\n" : "") + lines[i];
  }
  return sorted;
}

}  // namespace dorvale::test
