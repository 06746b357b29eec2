#include "core/ByteScan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace dorvale {
namespace {

// The answer of the plain byte-by-byte search, to hold the word-wise one against.
std::size_t firstOfEither(const std::string& text, std::size_t from, char a, char b) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == a || text[at] == b) {
      return at;
    }
  }
  return text.size();
}

// Every position of a first match inside and across the vectors and words, with neighbours that
// make the word test mark bytes that hold no match: the byte one above a match ('\r' ^ 1 is '\f')
// and the sought bytes again after the first.
TEST(ByteScanTest, FindsTheFirstOfSeveralBytesWhereverItLies) {
  const char fillers[] = {'a', '\f', '\x0e', '\0', '\x80', '\xff'};
  for (char filler : fillers) {
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t match = 0; match <= size; ++match) {
        std::string text(size, filler);
        if (match < size) {
          text[match] = (match % 2 == 0) ? '\r' : '\n';
          for (std::size_t later = match + 1; later < size; later += 3) {
            text[later] = (later % 2 == 0) ? '\n' : '\r';
          }
        }
        for (std::size_t from = 0; from <= size; ++from) {
          EXPECT_EQ(findAnyOf(text.data(), from, text.size(), '\r', '\n'),
                    firstOfEither(text, from, '\r', '\n'))
              << "size " << size << ", match at " << match << ", from " << from << ", filler "
              << static_cast<int>(filler);
        }
      }
    }
  }
}

// The end of the range bounds the search even where a sought byte lies just past it.
TEST(ByteScanTest, StopsAtTheEndOfTheRange) {
  const std::string text = "0123456789abcdef\n";
  for (std::size_t to = 0; to < text.size(); ++to) {
    EXPECT_EQ(findAnyOf(text.data(), 0, to, '\n', '#'), to) << "to " << to;
  }
}

}  // namespace
}  // namespace dorvale
