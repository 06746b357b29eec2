#include "app/Paths.h"

#include <gtest/gtest.h>

#include "support/TempTree.h"

namespace dorvale {
namespace {

TEST(PathsTest, JoinPathNormalisesTheTailBelowTheHead) {
  struct Case {
    std::string_view head;
    std::string_view tail;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/srv", "/", "/srv/"},                   // the top of the tree, with one separator
      {"/srv", "", "/srv"},                     // an empty tail gives the head itself
      {"/srv", "/sub/", "/srv/sub/"},           // a directory keeps its trailing separator
      {"/srv", "/sub/../a.txt", "/srv/a.txt"},  // two dots remove the component before
      {"/srv", "/a//b", "/srv/a/b"},            // a run of separators counts as one
      {"/srv", "/../x", "/x"},                  // climbing out of the head, left to the caller
      {"/srv", "///", "/srv/"},                 // only separators
      {"/srv", "a/./b/.", "/srv/a/b"},          // single dots dropped
      {"/srv", "a/b\\c", "/srv/a/b\\c"},        // a backslash is part of a name
      {"/srv", "/../../../..", "/"},            // never above the root
      {"/srv", "..", "/"},                      // two dots without a separator
      {"/srv/", "", "/srv/"},                   // an empty tail keeps the head's separator
      {"/srv/", "/", "/srv/"},                  // no doubled separator
      {"/srv//a/./b/../", "c", "/srv/a/c"},     // the head is normalised too
      {"/", "", "/"},                           // the root
      {"/", "/", "/"},                          // the root with a separator
      {"/", "a/", "/a/"},                       // below the root
      {"/srv", "/C:/x", "/srv/C:/x"},           // no drive letters
      {"/srv", "/sub/..", "/srv"},              // ends with two dots, no separator
      {"/srv", "/sub/../", "/srv/"},            // ends with a separator after two dots
      {"rel", "../../x", "../x"},               // a relative head keeps what it cannot remove
      {"", "", ""},                             // nothing at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.head, c.tail), c.expected) << c.head << " + " << c.tail;
  }
}

TEST(PathsTest, ParentDirCutsTheLastComponent) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/srv/a/b/", "/srv/a"},    // trailing separator ignored
      {"/srv/a/b", "/srv/a"},     // without one
      {"/srv/a", "/srv"},         // one level below the top
      {"/sub", ""},               // directly below the root: nothing left
      {"/srv//a/./b", "/srv/a"},  // normalised first
      {"/srv/a/b/..", "/srv"},    // two dots resolved first
      {"name", ""},               // no separator at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parentDir(c.path), c.expected) << c.path;
  }
}

TEST(PathsTest, ExtractFilenameGivesTheLastComponent) {
  EXPECT_EQ(extractFilename("/srv/sub/a.txt"), "a.txt");
  EXPECT_EQ(extractFilename("a.txt"), "a.txt");
  EXPECT_EQ(extractFilename("/srv/back\\slash"), "back\\slash");
  EXPECT_EQ(extractFilename("/srv/sub/"), "");
}

TEST(PathsTest, ExistenceTestsTellDirectoriesFromFilesAndFollowLinks) {
  test::TempTree tree;
  std::string file = tree.writeFile("file.txt", "x");
  std::string dir = tree.makeDir("dir");
  std::string linkToDir = tree.makeSymlink(dir, "link-to-dir");
  std::string linkToFile = tree.makeSymlink(file, "link-to-file");
  std::string broken = tree.makeSymlink(tree.path("nowhere"), "broken");
  struct Case {
    std::string path;
    bool isDir;
    bool isFile;
  };
  const Case cases[] = {
      {file, false, true},                                // a regular file
      {dir, true, false},                                 // a directory
      {dir + "/", true, false},                           // a directory with a trailing separator
      {linkToDir, true, false},                           // a link counts as what it points to
      {linkToFile, false, true},                          // the same for a file
      {broken, false, false},                             // a link to nothing is nothing
      {tree.path("missing"), false, false},               // nothing there
      {file + "/x", false, false},                        // below a file
      {file + std::string(1, '\0') + "x", false, false},  // a NUL byte names nothing
      {"", false, false},                                 // the empty path
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirExists(c.path), c.isDir) << c.path;
    EXPECT_EQ(fileExists(c.path), c.isFile) << c.path;
  }
}

}  // namespace
}  // namespace dorvale
