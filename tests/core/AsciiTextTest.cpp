#include "core/AsciiText.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace dorvale {
namespace {

// The byte-by-byte comparison, to hold the word-wise one against.
bool equalByBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// Pairs of bytes that a careless fold would take for one letter in two cases, or would split.
struct BytePair {
  char a;
  char b;
};
constexpr BytePair bytePairs[] = {
    {'A', 'a'},        // the first letter
    {'Z', 'z'},        // the last letter
    {'M', 'm'},        // one in the middle
    {'@', '`'},        // one below 'A', and its neighbour 0x20 above: not a letter
    {'[', '{'},        // one above 'Z', likewise
    {'\xc1', '\xe1'},  // 'A' and 'a' with the top bit set: UTF-8 bytes, never folded
    {'\xda', '\xfa'},  // 'Z' and 'z' with the top bit set
    {'\0', ' '},       // a NUL and the bit that folding sets
    {'a', 'a'},        // the same byte
    {'-', '-'},        // the same non-letter
};

// Every length up to past two words, the pair put at every position: the words overlap at the
// end of a long text and are packed from a few bytes for a short one, and every byte must count.
TEST(AsciiTextTest, EqualsIgnoreCaseAndTheHashTakeEveryByteOfEveryLength) {
  for (const BytePair& pair : bytePairs) {
    for (std::size_t size = 1; size <= 20; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string a(size, 'x');
        std::string b(size, 'X');
        a[at] = pair.a;
        b[at] = pair.b;
        bool expected = equalByBytes(a, b);
        EXPECT_EQ(equalsIgnoreCase(a, b), expected)
            << "size " << size << ", at " << at << ", bytes " << int(pair.a) << " " << int(pair.b);
        EXPECT_EQ(equalsIgnoreCase(b, a), expected);
        if (expected) {
          EXPECT_EQ(CaseBlindHash{}(a), CaseBlindHash{}(b)) << "size " << size << ", at " << at;
        }
      }
    }
  }
}

TEST(AsciiTextTest, TextsOfDifferentLengthsDiffer) {
  EXPECT_FALSE(equalsIgnoreCase("content-length", "content-lengt"));
  EXPECT_FALSE(equalsIgnoreCase("", "a"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  // A short text packed into one word must not meet a longer one padded with zeros.
  EXPECT_NE(CaseBlindHash{}(std::string("ab")), CaseBlindHash{}(std::string("ab\0", 3)));
}

TEST(AsciiTextTest, HeaderNamesMatchInAnyCase) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-length"));
  EXPECT_TRUE(equalsIgnoreCase("TRANSFER-ENCODING", "transfer-encoding"));
  EXPECT_TRUE(equalsIgnoreCase("Host", "hOST"));
  EXPECT_FALSE(equalsIgnoreCase("Content-Length", "Content_Length"));
  EXPECT_EQ(CaseBlindHash{}("Content-Type"), CaseBlindHash{}("CONTENT-TYPE"));
  static_assert(equalsIgnoreCase("Connection", "connection"));
  static_assert(CaseBlindHash{}("Expect") == CaseBlindHash{}("expect"));
}

}  // namespace
}  // namespace dorvale
