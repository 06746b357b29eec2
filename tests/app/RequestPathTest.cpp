#include "app/RequestPath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dorvale {
namespace {

struct DecodeCase {
  std::string_view text;
  std::string_view decoded;
};

TEST(RequestPathTest, DecodingIsLenientAboutBrokenEscapes) {
  const DecodeCase cases[] = {
      {"/a%20b.txt", "/a b.txt"},  // an escaped blank
      {"/a+b.txt", "/a b.txt"},    // plus means blank in a path too
      {"/a%2Bb.txt", "/a+b.txt"},  // the escaped plus is the only way to name one
      {"/a%2bb.txt", "/a+b.txt"},  // lower-case digits
      {"/100%.txt", "/100%.txt"},  // "%." is no escape
      {"/%zz", "/%zz"},            // neither character a digit
      {"/%4", "/%4"},              // one character after the percent sign
      {"/%", "/%"},                // percent sign at the end
      {"/%41", "/A"},              // a plain escape
      {"/%2541", "/%41"},          // a decoded percent sign is not decoded again
      {"/%4g1", "/%4g1"},          // the second digit invalid: both read as characters
      {"/%%41", "/%A"},            // the first percent stays, the second starts an escape
      {"/%c3%a9", "/\xc3\xa9"},    // bytes, not checked as UTF-8
      {"/%ff", "/\xff"},           //
  };
  for (const DecodeCase& c : cases) {
    ResolvedPath resolved = resolveRequestPath("/srv/www", c.text);
    EXPECT_TRUE(resolved.inside) << c.text;
    EXPECT_EQ(resolved.path, "/srv/www" + std::string(c.decoded)) << c.text;
  }
}

struct ContainmentCase {
  std::string_view path;
  std::string_view directory;
  bool inside;
};

TEST(RequestPathTest, ContainmentComparesWholeComponents) {
  const ContainmentCase cases[] = {
      {"/srv/www", "/srv/www", true},      // the directory itself
      {"/srv/www/", "/srv/www", true},     // with its trailing separator
      {"/srv/www/a/b", "/srv/www", true},  //
      {"/srv/www/a", "/srv/www/", true},   // the directory's trailing "/" is no component
      {"/srv/www2/a", "/srv/www", false},  // a longer name is another directory
      {"/srv/ww", "/srv/www", false},      //
      {"/srv", "/srv/www", false},         // the parent
      {"/srv/x", "/srv/www", false},       //
      {"/anything", "/", true},            // serving the root holds everything
      {"/", "/", true},                    //
      {"/SRV/www", "/srv/www", false},     // byte for byte, case included
  };
  for (const ContainmentCase& c : cases) {
    EXPECT_EQ(isInsideDirectory(c.path, c.directory), c.inside) << c.path << " in " << c.directory;
  }
}

struct ResolveCase {
  std::string_view urlPath;
  std::string_view path;  // empty: not servable
};

TEST(RequestPathTest, ResolveKeepsEveryRequestInsideTheServedDirectory) {
  const ResolveCase cases[] = {
      {"/", "/srv/www/"},                   //
      {"", "/srv/www"},                     // an empty path is the directory itself
      {"/sub/", "/srv/www/sub/"},           //
      {"/sub/../a.txt", "/srv/www/a.txt"},  //
      {"/a+b.txt", "/srv/www/a b.txt"},     //
      {"/x%2Fy", "/srv/www/x/y"},           // an encoded slash splits components
      {"/..%5cx", "/srv/www/..\\x"},        // a backslash is an ordinary byte of a name
      {"/../x", ""},                        // climbing out, plainly
      {"/%2e%2e/x", ""},                    // or encoded
      {"/sub/../../x", ""},                 //
      {"/a.txt%00.jpg", ""},                // a NUL names nothing
  };
  for (const ResolveCase& c : cases) {
    ResolvedPath resolved = resolveRequestPath("/srv/www", c.urlPath);
    if (c.path.empty()) {
      EXPECT_FALSE(resolved.inside) << c.urlPath;
    } else {
      EXPECT_TRUE(resolved.inside) << c.urlPath;
      EXPECT_EQ(resolved.path, c.path) << c.urlPath;
    }
  }
}

// The request path resolved in a buffer is the one resolved on the heap, through the short way
// for a path that needs no decoding or normalising and the long way otherwise; only a path too
// long for the buffer is left to the heap.
TEST(RequestPathTest, ResolvingInABufferGivesWhatResolvingOnTheHeapGives) {
  const std::string_view directories[] = {"/srv/www", "/srv/www/", "/", "/home/me/.www"};
  const std::string_view urlPaths[] = {
      "/",     "",          "/a.txt",        "/sub/", "/sub/../a.txt", "/a+b.txt", "/x%2Fy",
      "/../x", "/%2e%2e/x", "/a.txt%00.jpg", "//a",   "/.hidden",      "/a/./b",   "/a/..",
      "/a/.",  "/a.b/c.d/", "/é/ü.txt",      "/a//",  "relative"};
  char scratch[512];
  for (std::string_view directory : directories) {
    for (std::string_view urlPath : urlPaths) {
      ResolvedPath onHeap = resolveRequestPath(directory, urlPath);
      std::optional<ResolvedPathView> inBuffer = resolveRequestPathIn(scratch, directory, urlPath);
      ASSERT_TRUE(inBuffer.has_value()) << directory << " " << urlPath;
      EXPECT_EQ(inBuffer->inside, onHeap.inside) << directory << " " << urlPath;
      if (onHeap.inside) {
        EXPECT_EQ(inBuffer->path, onHeap.path) << directory << " " << urlPath;
        EXPECT_EQ(inBuffer->path.data()[inBuffer->path.size()], '\0');
      }
    }
  }
  std::string longPath = "/" + std::string(300, 'a');
  EXPECT_FALSE(resolveRequestPathIn(scratch, "/srv/www", longPath).has_value());
}

}  // namespace
}  // namespace dorvale
