#include "app/DirListing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/Pages.h"
#include "app/Paths.h"
#include "core/Errors.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

Settings settingsFor(const test::TempTree& tree) {
  Settings settings;
  settings.directory = tree.root();
  settings.mimes = newMimetypes();
  registerMimetype(settings.mimes, "htm", "text/html");
  return settings;
}

// Names of a directory in the order the system enumerates them.
std::vector<std::string> systemOrder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The listing page for `title` with the list lines `items` (each without its indentation).
std::string listingPage(const Settings& settings, std::string_view title,
                        const std::vector<std::string>& items) {
  std::string body = "<ul>\n  ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    body += (i > 0 ? "\n" : "") + items[i];
  }
  body += "\n</ul>\n";
  return h_page(settings, body, title);
}

// The body markup of a listing page: what lies between the h1 heading and the footer.
std::string bodyOf(const std::string& page) {
  std::size_t start = page.find("</h1>\n    ");
  std::size_t end = page.find("\n    <div id=\"footer\">");
  if (start == std::string::npos || end == std::string::npos) {
    return {};
  }
  start += 10;
  return page.substr(start, end - start);
}

std::string fileItem(std::string_view link, std::string_view name) {
  return "<li class=\"i-file entypo\"><a href=\"" + std::string(link) + "\">" + std::string(name) +
         "</a></li>";
}

std::string folderItem(std::string_view link, std::string_view name) {
  return "<li class=\"i-folder entypo\"><a href=\"" + std::string(link) + "\">" +
         std::string(name) + "</a></li>";
}

std::string backItem(std::string_view link) {
  return "<li class=\"i-back entypo\"><a href=\"" + std::string(link) + "\">..</a></li>";
}

TEST(DirListingTest, ListingMatchesTheExampleByteForByte) {
  test::TempTree tree;
  tree.writeFile("sub/a.txt", "a");
  tree.makeDir("sub/pics");
  Settings settings = settingsFor(tree);
  const std::map<std::string, std::string> itemOf = {
      {"a.txt", fileItem("/sub/a.txt", "a.txt")},
      {"pics", folderItem("/sub/pics/", "pics")},
  };
  std::vector<std::string> items = {backItem("/")};
  for (const std::string& name : systemOrder(tree.path("sub"))) {
    items.push_back(itemOf.at(name));
  }

  Reply reply = sendDirContents(settings, joinPath(settings.directory, "/sub/"));
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.content, listingPage(settings, "Index of /sub/", items));
  EXPECT_EQ(reply.headers.size(), 0u);
  if (items[1] == itemOf.at("a.txt")) {
    EXPECT_EQ(bodyOf(reply.content),
              "<ul>\n"
              "  <li class=\"i-back entypo\"><a href=\"/\">..</a></li>\n"
              "<li class=\"i-file entypo\"><a href=\"/sub/a.txt\">a.txt</a></li>\n"
              "<li class=\"i-folder entypo\"><a href=\"/sub/pics/\">pics</a></li>\n"
              "</ul>\n");
  }
}

TEST(DirListingTest, ParentLinkAndTitleFollowTheRequestedDirectory) {
  test::TempTree tree;
  tree.makeDir("sub");
  tree.makeDir("a/b");
  Settings settings = settingsFor(tree);
  struct Case {
    std::string_view request;  // the request path joined to the served directory
    std::string_view title;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"/", "Index of /", {folderItem("/a/", "a"), folderItem("/sub/", "sub")}},  // the top
      {"", "Index of /", {folderItem("/a/", "a"), folderItem("/sub/", "sub")}},   // empty path
      {"/sub", "Index of /sub/", {backItem("/")}},     // no trailing slash: the same page
      {"/sub/", "Index of /sub/", {backItem("/")}},    // trailing slash
      {"/a/b/", "Index of /a/b/", {backItem("/a/")}},  // two levels down
      {"/a/b", "Index of /a/b/", {backItem("/a/")}},   // two levels, no slash
  };
  for (const Case& c : cases) {
    Reply reply = sendDirContents(settings, joinPath(settings.directory, c.request));
    std::vector<std::string> items = c.items;
    if (c.title == "Index of /" && systemOrder(tree.root()).front() == "sub") {
      std::swap(items[0], items[1]);
    }
    EXPECT_EQ(reply.content, listingPage(settings, c.title, items)) << c.request;
  }
}

TEST(DirListingTest, ServedDirectoryWithTrailingSlashHasNoParentLinkAtTheTop) {
  test::TempTree tree;
  Settings settings = settingsFor(tree);
  settings.directory += "/";
  Reply reply = sendDirContents(settings, joinPath(settings.directory, "/"));
  EXPECT_EQ(reply.content, listingPage(settings, "Index of /", {}));
  EXPECT_EQ(bodyOf(reply.content), "<ul>\n  \n</ul>\n");
}

TEST(DirListingTest, EmptyDirectoryListsNoItems) {
  test::TempTree tree;
  tree.makeDir("empty");
  Settings settings = settingsFor(tree);
  EXPECT_EQ(bodyOf(sendDirContents(settings, tree.root()).content),
            "<ul>\n  " + folderItem("/empty/", "empty") + "\n</ul>\n");
  EXPECT_EQ(bodyOf(sendDirContents(settings, tree.path("empty")).content),
            "<ul>\n  " + backItem("/") + "\n</ul>\n");
}

TEST(DirListingTest, BelowAServedRootTheLinksAreThePathsAsTheyStand) {
  // Serving "/", a URL path is the path itself: no slash is added after a directory's name.
  test::TempTree tree;
  tree.writeFile("list/a b.txt", "x");
  tree.makeDir("list/sub");
  Settings settings = settingsFor(tree);
  settings.directory = "/";
  std::string dir = tree.path("list");
  std::map<std::string, std::string> itemOf = {
      {"a b.txt", fileItem(dir + "/a%20b.txt", "a b.txt")},
      {"sub", folderItem(dir + "/sub", "sub")},
  };
  std::vector<std::string> items = {backItem(tree.root())};
  for (const std::string& name : systemOrder(dir)) {
    items.push_back(itemOf.at(name));
  }
  EXPECT_EQ(sendDirContents(settings, dir).content,
            listingPage(settings, "Index of " + dir, items));
}

TEST(DirListingTest, LinksArePercentEncodedAndNamesOnlyEscaped) {
  test::TempTree tree;
  Settings settings = settingsFor(tree);
  const std::map<std::string, std::string> itemOf = {
      {"a+b.txt", fileItem("/a%2Bb.txt", "a+b.txt")},                       // plus is no space
      {"my file.txt", fileItem("/my%20file.txt", "my file.txt")},           // space
      {"x#y.txt", fileItem("/x%23y.txt", "x#y.txt")},                       // no fragment
      {"a&b.txt", fileItem("/a%26b.txt", "a&amp;b.txt")},                   // ampersand
      {"%41.txt", fileItem("/%2541.txt", "%41.txt")},                       // no second decoding
      {"<i>\"q\"", fileItem("/%3Ci%3E%22q%22", "&lt;i&gt;&quot;q&quot;")},  // markup
      {"back\\slash", fileItem("/back%5Cslash", "back\\slash")},            // a backslash is a byte
      {"caf\xC3\xA9", fileItem("/caf%C3%A9", "caf\xC3\xA9")},               // valid UTF-8 shown
      {"bad\xFF.txt", fileItem("/bad%FF.txt", "bad\xEF\xBF\xBD.txt")},      // raw link, U+FFFD
      {"$1 dir", folderItem("/%241%20dir/", "$1 dir")},                     // a placeholder stays
  };
  for (const auto& [name, item] : itemOf) {
    if (name == "$1 dir") {
      tree.makeDir(name);
    } else {
      tree.writeFile(name);
    }
  }
  std::vector<std::string> items;
  for (const std::string& name : systemOrder(tree.root())) {
    items.push_back(itemOf.at(name));
  }
  EXPECT_EQ(sendDirContents(settings, tree.root()).content,
            listingPage(settings, "Index of /", items));
}

TEST(DirListingTest, TitleAndParentLinkOfAStrangelyNamedDirectory) {
  test::TempTree tree;
  tree.makeDir("a&b #1/in\xFF");
  Settings settings = settingsFor(tree);
  Reply reply = sendDirContents(settings, tree.path("a&b #1/in\xFF"));
  EXPECT_EQ(reply.content, listingPage(settings, "Index of /a&amp;b #1/in\xEF\xBF\xBD/",
                                       {backItem("/a%26b%20%231/")}));
}

TEST(DirListingTest, HiddenEntriesAreListedAndDotEntriesNever) {
  test::TempTree tree;
  tree.writeFile(".hidden");
  tree.makeDir(".git");
  Settings settings = settingsFor(tree);
  const std::map<std::string, std::string> itemOf = {
      {".hidden", fileItem("/.hidden", ".hidden")},
      {".git", folderItem("/.git/", ".git")},
  };
  std::vector<std::string> items;
  for (const std::string& name : systemOrder(tree.root())) {
    items.push_back(itemOf.at(name));
  }
  std::string page = sendDirContents(settings, tree.root()).content;
  EXPECT_EQ(page, listingPage(settings, "Index of /", items));
  EXPECT_EQ(page.find(">.<"), std::string::npos);
}

TEST(DirListingTest, LinksToDirectoriesAreFoldersAndBrokenLinksFilesWithASlash) {
  test::TempTree tree;
  tree.makeDir("real");
  tree.makeSymlink(tree.path("real"), "alias");
  tree.makeSymlink(tree.path("nowhere"), "broken");
  Settings settings = settingsFor(tree);
  const std::map<std::string, std::string> itemOf = {
      {"real", folderItem("/real/", "real")},
      {"alias", folderItem("/alias/", "alias")},   // followed to its directory
      {"broken", fileItem("/broken/", "broken")},  // no directory, and no file either
  };
  std::vector<std::string> items;
  for (const std::string& name : systemOrder(tree.root())) {
    items.push_back(itemOf.at(name));
  }
  EXPECT_EQ(sendDirContents(settings, tree.root()).content,
            listingPage(settings, "Index of /", items));
}

TEST(DirListingTest, IndexFileIsTheAnswerInsteadOfAListing) {
  struct Case {
    std::vector<std::string_view> files;
    std::string_view type;
  };
  const Case cases[] = {
      {{"index.html"}, "text/html"},                    // index.html
      {{"index.htm"}, "text/html"},                     // index.htm, the row start-up adds
      {{"index.htm", "index.html", "x"}, "text/html"},  // whichever comes first
  };
  for (const Case& c : cases) {
    test::TempTree tree;
    for (std::string_view name : c.files) {
      tree.writeFile("sub/" + std::string(name), "<p>" + std::string(name) + "</p>");
    }
    Settings settings = settingsFor(tree);
    Reply reply = sendDirContents(settings, tree.path("sub/"));
    std::string first;
    for (const std::string& name : systemOrder(tree.path("sub"))) {
      if (name == "index.html" || name == "index.htm") {
        first = name;
        break;
      }
    }
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.content, "<p>" + first + "</p>");
    EXPECT_EQ(reply.headers.get("content-type"), HeaderValues{std::string(c.type)});
  }
}

TEST(DirListingTest, OtherSpellingsOfIndexAreOrdinaryFiles) {
  test::TempTree tree;
  tree.writeFile("INDEX.HTML");
  tree.writeFile("Index.htm");
  tree.writeFile("index.html.bak");
  Settings settings = settingsFor(tree);
  const std::map<std::string, std::string> itemOf = {
      {"INDEX.HTML", fileItem("/INDEX.HTML", "INDEX.HTML")},
      {"Index.htm", fileItem("/Index.htm", "Index.htm")},
      {"index.html.bak", fileItem("/index.html.bak", "index.html.bak")},
  };
  std::vector<std::string> items;
  for (const std::string& name : systemOrder(tree.root())) {
    items.push_back(itemOf.at(name));
  }
  EXPECT_EQ(sendDirContents(settings, tree.root()).content,
            listingPage(settings, "Index of /", items));
}

TEST(DirListingTest, IndexEntryThatIsADirectoryRaisesIsADirectory) {
  test::TempTree tree;
  tree.makeDir("index.html");
  Settings settings = settingsFor(tree);
  try {
    sendDirContents(settings, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, EISDIR);
  }
}

TEST(DirListingTest, UnreadableIndexFileRaisesAccessDenied) {
  if (!test::permissionsApply()) {
    GTEST_SKIP() << "permission bits do not apply to this user";
  }
  test::TempTree tree;
  tree.writeFile("index.html", "secret");
  tree.setMode("index.html", 0);
  Settings settings = settingsFor(tree);
  try {
    sendDirContents(settings, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, EACCES);
  }
}

TEST(DirListingTest, DirectoryThatCannotBeListedGivesAPageWithoutEntries) {
  test::TempTree tree;
  Settings settings = settingsFor(tree);
  // Vanished between the handler's test and the listing.
  Reply vanished = sendDirContents(settings, tree.path("gone/"));
  EXPECT_EQ(vanished.code, 200);
  EXPECT_EQ(vanished.content, listingPage(settings, "Index of /gone/", {backItem("/")}));
  if (test::permissionsApply()) {
    tree.writeFile("closed/a.txt");
    tree.setMode("closed", 0);
    Reply closed = sendDirContents(settings, tree.path("closed"));
    EXPECT_EQ(closed.content, listingPage(settings, "Index of /closed/", {backItem("/")}));
  }
}

TEST(DirListingTest, RelativePathIsTheUrlPathBelowTheRoot) {
  test::TempTree tree;
  tree.writeFile("sub/a.txt");
  const std::string root = tree.root();
  struct Case {
    std::string path;
    std::string_view root;
    PathNames names;
    std::string_view expected;
  };
  constexpr PathNames dir = PathNames::DirectoryOrNothing;
  const Case cases[] = {
      {root + "/sub", root, dir, "/sub/"},                         // a directory gets a slash
      {root + "/sub/", root, dir, "/sub/"},                        // only one
      {root + "/sub/a.txt", root, PathNames::File, "/sub/a.txt"},  // a file never does
      {root + "/missing", root, dir, "/missing/"},                 // nothing counts as a directory
      {root, root, dir, "/"},                                      // the root itself
      {root + "/", root, dir, "/"},                                // with a separator
      {root + "/sub", root + "/", dir, "/sub/"},      // a root with a trailing separator
      {root + "/sub/x\\y", root, dir, "/sub/x\\y/"},  // a backslash stays a byte
      {"/srv/anything", "/", dir, "/srv/anything"},   // below "/", the path as it stands
      {"", root, dir, "/"},                           // nothing left of the path
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativePath(c.path, c.root, c.names), c.expected) << c.path << " below " << c.root;
  }
}

TEST(DirListingTest, RelativeParentIsTheParentsUrlPath) {
  test::TempTree tree;
  tree.makeDir("a/b");
  const std::string root = tree.root();
  EXPECT_EQ(relativeParent(root + "/a", root), "/");
  EXPECT_EQ(relativeParent(root + "/a/", root), "/");
  EXPECT_EQ(relativeParent(root + "/a/b", root), "/a/");
  EXPECT_EQ(relativeParent(root + "/a/b/", root), "/a/");
  EXPECT_EQ(relativeParent("/sub", "/"), "/");  // its parent is "", shown as "/"
  EXPECT_EQ(relativeParent("/a/b/", "/"), "/a");
}

}  // namespace
}  // namespace dorvale
