#include "app/UrlText.h"

#include <gtest/gtest.h>

#include <string>

#include "app/HtmlText.h"

namespace dorvale {
namespace {

TEST(UrlTextTest, PercentEncodePathKeepsUnreservedBytesAndSlashes) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/sub/a.txt", "/sub/a.txt"},                        // nothing to encode
      {"/AZaz09-._~/", "/AZaz09-._~/"},                    // every kept byte
      {"/a+b.txt", "/a%2Bb.txt"},                          // plus would decode to a space
      {"/my file.txt", "/my%20file.txt"},                  // space
      {"/x#y.txt", "/x%23y.txt"},                          // number sign would start a fragment
      {"/q?.txt", "/q%3F.txt"},                            // question mark would start a query
      {"/%41.txt", "/%2541.txt"},                          // a percent sign itself
      {"/a&b.txt", "/a%26b.txt"},                          // ampersand
      {"/back\\slash", "/back%5Cslash"},                   // a backslash is a name byte
      {"/caf\xC3\xA9", "/caf%C3%A9"},                      // UTF-8, upper-case digits
      {std::string_view("/\0\x7f\xff", 4), "/%00%7F%FF"},  // control and high bytes
      {"/a b+c#", "/a%20b%2Bc%23"},                        // escapes apart, at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncodePath(c.path), c.expected) << c.path;
  }
}

// Kept bytes are taken eight at a time: a byte to encode must be found in every position of
// such a word and of the bytes after the last whole one.
TEST(UrlTextTest, PercentEncodePathFindsAByteToEncodeAtEveryPositionOfALongName) {
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string path(size, 'a');
      path[at] = ' ';
      std::string expected = path.substr(0, at) + "%20" + path.substr(at + 1);
      EXPECT_EQ(percentEncodePath(path), expected) << "size " << size << ", at " << at;
    }
  }
}

// A listing puts a name that encoding keeps into its link and its label as it is: every byte
// so kept must be one that making valid and escaping keep too.
TEST(UrlTextTest, ATextKeptInAUrlPathIsKeptByEncodingAndByMarkupAlike) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::string text = "name-" + std::string(1, static_cast<char>(byte)) + "-of-a-listing.txt";
    bool kept = isKeptInUrlPath(text);
    EXPECT_EQ(kept, percentEncodePath(text) == text) << byte;
    if (kept) {
      std::string html;
      std::string scratch;
      appendValidEscapedHtml(html, text, scratch);
      EXPECT_EQ(html, text) << byte;
    }
  }
  EXPECT_TRUE(isKeptInUrlPath(""));
  EXPECT_FALSE(isKeptInUrlPath("a long name with a space near its end"));
}

TEST(UrlTextTest, AppendPercentEncodedPathLeavesWhatTheLinkAlreadyHolds) {
  // A listing encodes the directory's part once and appends each entry's name to it.
  std::string link = "/a%20dir/";
  appendPercentEncodedPath(link, "x y");
  EXPECT_EQ(link, "/a%20dir/x%20y");
}

}  // namespace
}  // namespace dorvale
