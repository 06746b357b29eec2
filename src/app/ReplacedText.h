#pragma once

// The one shape of the escaping policies (markup's character references, valid UTF-8, a URL
// path's percent escapes): a text appended with some stretches of it replaced, the rest copied
// in runs. Pure: a policy is a function of the text alone.

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvale {

// A stretch that a policy replaces: `length` bytes from `at`, written as `replacement`. At the
// end of the text, `at` is its size and the stretch is empty.
struct Replaced {
  std::size_t at;
  std::size_t length;
  std::string_view replacement;
};

// Appends `text` to `out` with each stretch that nextReplaced(text, from) finds at or after
// `from` replaced. The policy is a template argument so that it is inlined into the loop,
// which runs for every name of a listing.
template <Replaced (*nextReplaced)(std::string_view text, std::size_t from)>
void appendReplaced(std::string& out, std::string_view text) {
  std::size_t copiedUpTo = 0;
  for (Replaced stretch = nextReplaced(text, 0); stretch.at < text.size();
       stretch = nextReplaced(text, copiedUpTo)) {
    out.append(text.data() + copiedUpTo, stretch.at - copiedUpTo);
    out.append(stretch.replacement);
    copiedUpTo = stretch.at + stretch.length;
  }
  out.append(text.data() + copiedUpTo, text.size() - copiedUpTo);
}

}  // namespace dorvale
