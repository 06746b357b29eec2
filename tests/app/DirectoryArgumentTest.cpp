#include "app/DirectoryArgument.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/Paths.h"

namespace dorvale {
namespace {

TEST(DirectoryArgumentTest, NormalizePathResolvesDotsAndRunsOfSeparatorsLexically) {
  struct Case {
    const char* path;
    const char* normalized;
  };
  const Case cases[] = {
      {"/srv/www", "/srv/www"},
      {"/srv//www///", "/srv/www/"},  // one trailing separator kept
      {"/srv/./www/.", "/srv/www"},   // a final "." is no separator
      {"/srv/a/../www", "/srv/www"},
      {"/srv/a/b/../../www/", "/srv/www/"},
      {"/..", "/"},  // nothing above the root
      {"/../../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/a/..", "/"},
      {"/a\\b/../c", "/c"},  // a backslash is part of a name
      {"/with blank/x", "/with blank/x"},
      {"a/./b/", "a/b/"},
      {"a/../../b", "../b"},  // a relative path keeps what climbs above it
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizePath(c.path), c.normalized) << c.path;
  }
}

TEST(DirectoryArgumentTest, JoinKeepsATrailingSeparatorOnlyWhenTheArgumentHasOne) {
  struct Case {
    const char* www;
    const char* argument;
    const char* candidate;
  };
  const Case cases[] = {
      {"/srv", "www", "/srv/www"},
      {"/srv", "www/", "/srv/www/"},
      {"/srv/", "www", "/srv/www"},
      {"/srv/", "", "/srv"},  // the chosen directory's own separator does not count
      {"/srv", ".", "/srv"},
      {"/srv", "./", "/srv/"},
      {"/srv", "..", "/"},
      {"/", "..", "/"},
      {"/", "", "/"},
      {"/srv", "a//b", "/srv/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinDirectoryArgument(c.www, c.argument), c.candidate)
        << c.www << " + " << c.argument;
  }
}

TEST(DirectoryArgumentTest, ExpandFilenameMakesRelativePathsAbsoluteAgainstTheCurrentDirectory) {
  std::string current = getCurrentDir();
  ASSERT_TRUE(isAbsolutePath(current));
  EXPECT_EQ(expandFilename("/x/./y/../z/"), "/x/z/");
  EXPECT_EQ(expandFilename(""), current);
  EXPECT_EQ(expandFilename("sub/"), normalizePath(current + "/sub/"));
}

}  // namespace
}  // namespace dorvale
