#include "app/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/ChildProcess.h"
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
    // The one open of the handler tells directories and files apart.
    OpenedPath opened = openPath(c.path);
    EXPECT_EQ(opened.kind == PathKind::Directory, c.isDir) << c.path;
    EXPECT_EQ(opened.kind == PathKind::File, c.isFile) << c.path;
    EXPECT_EQ(opened.fd.valid(), c.isDir || c.isFile) << c.path;
  }
}

TEST(PathsTest, OpenPathLeavesWhatItNamesOpenForReading) {
  test::TempTree tree;
  std::string file = tree.writeFile("file.txt", "12345");
  std::string dir = tree.makeDir("dir");
  std::string pipe = tree.path("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  OpenedPath regular = openPath(file);
  EXPECT_TRUE(regular.regular);
  EXPECT_EQ(regular.size, 5u);
  char bytes[8] = {};
  EXPECT_EQ(::read(regular.fd.get(), bytes, sizeof bytes), 5);
  EXPECT_EQ(std::string(bytes), "12345");

  OpenedPath directory = openPath(dir);
  EXPECT_EQ(directory.kind, PathKind::Directory);
  EXPECT_FALSE(directory.regular);
  struct stat status {};
  ASSERT_EQ(::fstat(directory.fd.get(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  // A pipe without a writer opens at once and is a file, but no regular one.
  OpenedPath fifo = openPath(pipe);
  EXPECT_EQ(fifo.kind, PathKind::File);
  EXPECT_FALSE(fifo.regular);
}

TEST(PathsTest, OpenPathTellsTheKindOfWhatItMayNotOpen) {
  test::TempTree tree;
  tree.writeFile("secret.txt", "x");
  tree.makeDir("closed");
  tree.setMode("secret.txt", 0);
  tree.setMode("closed", 0300);  // entries reachable, but the directory cannot be read
  ::chmod(tree.root().c_str(), 0755);
  // Root opens anything: the opens are made as nobody. Each gives kind, validity and error.
  auto describe = [](const OpenedPath& opened) {
    return std::to_string(static_cast<int>(opened.kind)) + " " +
           (opened.fd.valid() ? "open" : "closed") + " " + std::to_string(opened.openError);
  };
  std::optional<std::string> seen = test::runInChild(test::becomeUnprivileged, [&] {
    return describe(openPath(tree.path("secret.txt"))) + "\n" +
           describe(openPath(tree.path("closed")));
  });
  OpenedPath file;
  file.kind = PathKind::File;
  file.openError = EACCES;
  OpenedPath directory;
  directory.kind = PathKind::Directory;
  directory.openError = EACCES;
  EXPECT_EQ(seen, describe(file) + "\n" + describe(directory));
}

}  // namespace
}  // namespace dorvale
