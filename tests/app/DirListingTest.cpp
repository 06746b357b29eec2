#include "app/DirListing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/Pages.h"
#include "app/Paths.h"
#include "core/Errors.h"
#include "http/Response.h"
#include "support/ChildProcess.h"
#include "support/ListingOrder.h"
#include "support/LoopRunner.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

// The answer for the directory at `path`, opened as the handler opens it; raises what the
// listing raised. On a loop of its own, which a big listing turns: a ring made on this thread
// would be shared with the children that later tests fork.
Reply listingOf(const Settings& settings, const std::string& path) {
  Reply reply;
  onFreshLoop([&] {
    Future<Reply> listing = sendDirContents(settings, path, openPath(path));
    if (!runUntilFinished(listing)) {
      raise(AssertionDefect("the listing did not finish"));
    }
    read(static_cast<const Future<void>&>(listing));
    reply = std::move(listing.value());
  });
  return reply;
}

Settings settingsFor(const test::TempTree& tree) {
  Settings settings;
  settings.directory = tree.root();
  settings.directoryHandle = openDirectoryHandle(settings.directory);
  settings.mimes = newMimetypes();
  registerMimetype(settings.mimes, "htm", "text/html");
  return settings;
}

// Names of a directory in the order the system enumerates them.
std::vector<std::string> systemOrder(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator skips "." and "..", so callers get just the names that may appear as items
  // or as an index file.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The listing page for `title` with the list lines `items` (each without its indentation).
std::string listingPage(const Settings& settings, std::string_view title,
                        const std::vector<std::string>& items) {
  // The two spaces stand before the first item only; later items start at the beginning of their
  // line. Without items the indentation remains on a line of its own: "<ul>\n  \n</ul>\n".
  std::string body = "<ul>\n  ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    body += (i > 0 ? "\n" : "") + items[i];
  }
  body += "\n</ul>\n";
  // The frame around the list comes from h_page itself, so a comparison with this page tests the
  // list, the title and the links, but not the frame's own markup.
  return h_page(settings, body, title);
}

// The body markup of a listing page: what lies between the h1 heading and the footer.
std::string bodyOf(const std::string& page) {
  std::size_t start = page.find("</h1>\n    ");
  std::size_t end = page.find("\n    <div id=\"footer\">");
  // A page without either marker gives an empty string, so the caller's comparison fails instead
  // of substr throwing.
  if (start == std::string::npos || end == std::string::npos) {
    return {};
  }
  // 10 is the length of the start marker: 5 for the closing tag, 1 for the newline and 4 for the
  // spaces. The newline that ends the list stays in the result, since the end marker begins with
  // the newline after it.
  start += 10;
  return page.substr(start, end - start);
}

// Link and name are inserted as given: the caller passes the link already percent-encoded and the
// name already escaped, so the expected strings don't depend on the encoders under test.
std::string fileItem(std::string_view link, std::string_view name) {
  return "<li class=\"i-file entypo\"><a href=\"" + std::string(link) + "\">" + std::string(name) +
         "</a></li>";
}

// The slash after a directory is part of `link`, not added here, because below a served "/" folder
// links have none.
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
  Reply reply = listingOf(settings, joinPath(settings.directory, "/sub/"));
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.contentType, "");
  // The entries in either order: the file system decides it.
  EXPECT_EQ(
      test::withEntriesSorted(bodyOf(reply.content)),
      test::withEntriesSorted("<ul>\n"
                              "  <li class=\"i-back entypo\"><a href=\"/\">..</a></li>\n"
                              "<li class=\"i-file entypo\"><a href=\"/sub/a.txt\">a.txt</a></li>\n"
                              "<li class=\"i-folder entypo\"><a href=\"/sub/pics/\">pics</a></li>\n"
                              "</ul>\n"));
  EXPECT_TRUE(
      reply.content.starts_with("<!DOCTYPE html>\n<html>\n  <head>\n    "
                                "<meta charset=\"UTF-8\">\n    "
                                "<title>Index of /sub/</title>\n"));
  EXPECT_TRUE(
      reply.content.ends_with("</ul>\n\n    <div id=\"footer\">Dorvale v1.1.1</div>\n"
                              "  </body>\n</html>\n  "));
}

// Each pair of spellings, with and without a trailing slash, must give the same page. The title is
// the directory's URL path, and the parent link drops its last part: "/a/b/" leads to "/a/", and
// "/sub/" to "/". The top has no parent link.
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
    Reply reply = listingOf(settings, joinPath(settings.directory, c.request));
    EXPECT_EQ(test::withEntriesSorted(reply.content),
              test::withEntriesSorted(listingPage(settings, c.title, c.items)))
        << c.request;
  }
}

TEST(DirListingTest, ServedDirectoryWithTrailingSlashHasNoParentLinkAtTheTop) {
  test::TempTree tree;
  Settings settings = settingsFor(tree);
  // Now the served directory ends in a slash while the other tests' doesn't; the top must be
  // recognised all the same, or a link leading out of the served tree would appear.
  settings.directory += "/";
  Reply reply = listingOf(settings, joinPath(settings.directory, "/"));
  EXPECT_EQ(reply.content, listingPage(settings, "Index of /", {}));
  EXPECT_EQ(bodyOf(reply.content), "<ul>\n  \n</ul>\n");
}

// The directory "empty" still shows its parent link, as that comes from the path and not from the
// entries. At most one item is expected in either page, so no sorting is needed.
TEST(DirListingTest, EmptyDirectoryListsNoItems) {
  test::TempTree tree;
  tree.makeDir("empty");
  Settings settings = settingsFor(tree);
  EXPECT_EQ(bodyOf(listingOf(settings, tree.root()).content),
            "<ul>\n  " + folderItem("/empty/", "empty") + "\n</ul>\n");
  EXPECT_EQ(bodyOf(listingOf(settings, tree.path("empty")).content),
            "<ul>\n  " + backItem("/") + "\n</ul>\n");
}

// One name goes through two encodings. In the title "&" becomes "&amp;" and the byte FF, which is
// not valid UTF-8, becomes U+FFFD (EF BF BD). In the parent link "&", the space and "#" become
// %26, %20 and %23. The last part of the path doesn't occur in that link.
TEST(DirListingTest, TitleAndParentLinkOfAStrangelyNamedDirectory) {
  test::TempTree tree;
  tree.makeDir("a&b #1/in\xFF");
  Settings settings = settingsFor(tree);
  Reply reply = listingOf(settings, tree.path("a&b #1/in\xFF"));
  EXPECT_EQ(reply.content, listingPage(settings, "Index of /a&amp;b #1/in\xEF\xBF\xBD/",
                                       {backItem("/a%26b%20%231/")}));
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
      // Each file holds its own name, so the content of the answer tells which file was chosen.
      tree.writeFile("sub/" + std::string(name), "<p>" + std::string(name) + "</p>");
    }
    Settings settings = settingsFor(tree);
    Reply reply = listingOf(settings, tree.path("sub/"));
    std::string first;
    // With both index files present, the winner is the one the system enumerates first, not a
    // fixed preference. The expectation is therefore read from the directory itself and relies on
    // an unchanged directory being enumerated in the same order again.
    for (const std::string& name : systemOrder(tree.path("sub"))) {
      if (name == "index.html" || name == "index.htm") {
        first = name;
        break;
      }
    }
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.content, "<p>" + first + "</p>");
    EXPECT_EQ(reply.contentType, c.type);
  }
}

// Everything the streamed body of `reply` makes, asked for `want` bytes at a time.
std::string streamedBody(Reply& reply, std::size_t want) {
  std::string body;
  for (;;) {
    std::size_t before = body.size();
    // fill appends to `body`, and a call that adds nothing marks the end. A source that stopped
    // early would give a short body, which the caller notices by comparing sizes.
    reply.streamed->source->fill(body, want);
    if (body.size() == before) {
      return body;
    }
  }
}

// `count` files with names of some 100 bytes, and a few directories, in `relative`.
void makeManyEntries(test::TempTree& tree, std::string_view relative, int count) {
  // Files start with "f" and directories with "d", which is how the test on big listings tells
  // them apart. The names need neither percent-encoding nor escaping.
  for (int i = 0; i < count; ++i) {
    tree.writeFile(std::string(relative) + "/f" + std::to_string(i) + std::string(100, 'n'));
  }
  for (int i = 0; i < 5; ++i) {
    tree.makeDir(std::string(relative) + "/d" + std::to_string(i));
  }
}

TEST(DirListingTest, ABigListingIsMadeInPiecesWithTheBytesOfTheWholePage) {
  struct Case {
    int files;
    bool streamed;  // too large to be held whole
  };
  const Case cases[] = {
      {10, false},   // a few entries: the page made whole, as any page
      {3000, true},  // some 700 KB
  };
  for (const Case& c : cases) {
    test::TempTree tree;
    makeManyEntries(tree, "big", c.files);
    Settings settings = settingsFor(tree);
    // The expected items are made from the names really present, with the parent link first as on
    // the page.
    std::vector<std::string> items{backItem("/")};
    for (const std::string& name : systemOrder(tree.path("big"))) {
      items.push_back(name.starts_with('d') ? folderItem("/big/" + name + "/", name)
                                            : fileItem("/big/" + name, name));
    }
    const std::string page = listingPage(settings, "Index of /big/", items);
    // Pieces of one byte or many, the same bytes.
    for (std::size_t want : {std::size_t{1}, std::size_t{4096}, streamPieceSize}) {
      // The reply is made anew for each piece size, because reading a streamed body uses up its
      // source.
      Reply reply = listingOf(settings, tree.path("big"));
      EXPECT_EQ(reply.code, 200);
      EXPECT_EQ(reply.contentType, "");
      ASSERT_EQ(reply.streamed.has_value(), c.streamed) << c.files;
      if (!c.streamed) {
        EXPECT_EQ(test::withEntriesSorted(reply.content), test::withEntriesSorted(page));
        // A page held whole doesn't depend on `want`, so one round is enough.
        break;
      }
      EXPECT_EQ(reply.body(), "");
      // The size is stated before any piece has been made, so it must match the bytes that follow
      // exactly.
      EXPECT_EQ(reply.streamed->size, page.size());
      std::string body = streamedBody(reply, want);
      EXPECT_EQ(body.size(), page.size()) << want;
      // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both pages in full on a
      // failure.
      EXPECT_TRUE(test::withEntriesSorted(body) == test::withEntriesSorted(page)) << want;
    }
  }
}

// The index file may turn up after any number of other entries, so the listing must not be settled
// on before the enumeration has shown that there is none.
TEST(DirListingTest, AnIndexFileAmongThousandsOfEntriesIsStillTheAnswer) {
  test::TempTree tree;
  makeManyEntries(tree, "big", 3000);
  tree.writeFile("big/index.html", "<p>index</p>");
  Settings settings = settingsFor(tree);
  Reply reply = listingOf(settings, tree.path("big"));
  EXPECT_FALSE(reply.streamed);
  EXPECT_EQ(reply.body(), "<p>index</p>");
  EXPECT_EQ(reply.contentType, "text/html");
}

// Making and counting a big page takes milliseconds per thousand entries: the loop gets a
// turn after every piece of it, so that the other connections are served meanwhile.
TEST(DirListingTest, ABigListingGivesTheLoopATurnBetweenItsPieces) {
  test::TempTree tree;
  makeManyEntries(tree, "big", 3000);  // some 700 KB, counted before it goes out
  Settings settings = settingsFor(tree);
  onFreshLoop([&] {
    Future<Reply> listing = sendDirContents(settings, tree.path("big"), openPath(tree.path("big")));
    EXPECT_FALSE(finished(listing));
    std::size_t turns = 0;
    while (!finished(listing) && turns < 1000) {
      getGlobalDispatcher().runOnce(5);
      ++turns;
    }
    ASSERT_TRUE(finished(listing));
    read(static_cast<const Future<void>&>(listing));
    ASSERT_TRUE(listing.value().streamed);
    // One turn per piece made, but for the last.
    EXPECT_GE(turns, listing.value().streamed->size / streamPieceSize - 1);
  });
}

// What the next test creates for an entry. LinkToRealDirectory points to the entry named "real" in
// the same directory, so a case that uses it must also hold that entry.
enum class Make { File, Directory, LinkToRealDirectory, LinkToNothing };

TEST(DirListingTest, EachEntryGetsItsItemWithItsLinkEncodedAndItsNameEscaped) {
  struct Entry {
    std::string name;
    Make make;
    std::string item;  // DIR stands for the listed directory's path
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool servedRoot = false;  // serve "/", so that links are the paths as they stand
  };
  const Case cases[] = {
      {"links are percent-encoded and names only escaped",
       {
           {"a+b.txt", Make::File, fileItem("/a%2Bb.txt", "a+b.txt")},  // plus is no space
           {"my file.txt", Make::File, fileItem("/my%20file.txt", "my file.txt")},  // space
           {"x#y.txt", Make::File, fileItem("/x%23y.txt", "x#y.txt")},              // no fragment
           {"a&b.txt", Make::File, fileItem("/a%26b.txt", "a&amp;b.txt")},          // ampersand
           {"%41.txt", Make::File, fileItem("/%2541.txt", "%41.txt")},  // no second decoding
           {"<i>\"q\"", Make::File, fileItem("/%3Ci%3E%22q%22", "&lt;i&gt;&quot;q&quot;")},
           {"back\\slash", Make::File, fileItem("/back%5Cslash", "back\\slash")},  // a byte
           {"caf\xC3\xA9", Make::File, fileItem("/caf%C3%A9", "caf\xC3\xA9")},     // UTF-8 shown
           {"bad\xFF.txt", Make::File, fileItem("/bad%FF.txt", "bad\xEF\xBF\xBD.txt")},  // U+FFFD
           {"$1 dir", Make::Directory, folderItem("/%241%20dir/", "$1 dir")},  // no placeholder
       }},
      {"hidden entries are listed, the dot entries never",
       {
           {".hidden", Make::File, fileItem("/.hidden", ".hidden")},
           {".git", Make::Directory, folderItem("/.git/", ".git")},
       }},
      {"links to directories are folders, broken links files with a slash",
       {
           {"real", Make::Directory, folderItem("/real/", "real")},
           {"alias", Make::LinkToRealDirectory, folderItem("/alias/", "alias")},  // followed
           {"broken", Make::LinkToNothing, fileItem("/broken/", "broken")},       // neither kind
       }},
      {"other spellings of index are ordinary files",
       {
           {"INDEX.HTML", Make::File, fileItem("/INDEX.HTML", "INDEX.HTML")},
           {"Index.htm", Make::File, fileItem("/Index.htm", "Index.htm")},
           {"index.html.bak", Make::File, fileItem("/index.html.bak", "index.html.bak")},
       }},
      {"below a served \"/\" a link is the path as it stands, no slash after a directory",
       {
           {"a b.txt", Make::File, fileItem("DIR/a%20b.txt", "a b.txt")},
           {"sub", Make::Directory, folderItem("DIR/sub", "sub")},
       },
       true},
  };
  for (const Case& c : cases) {
    test::TempTree tree;
    std::string dir = tree.makeDir("list");
    for (const Entry& entry : c.entries) {
      std::string relative = "list/" + entry.name;
      switch (entry.make) {
        case Make::File:
          tree.writeFile(relative);
          break;
        case Make::Directory:
          tree.makeDir(relative);
          break;
        case Make::LinkToRealDirectory:
          tree.makeSymlink(dir + "/real", relative);
          break;
        case Make::LinkToNothing:
          tree.makeSymlink(tree.path("nowhere"), relative);
          break;
      }
    }
    Settings settings = settingsFor(tree);
    settings.directory = c.servedRoot ? "/" : dir;
    settings.directoryHandle = openDirectoryHandle(settings.directory);
    std::vector<std::string> items;
    if (c.servedRoot) {
      items.push_back(backItem(tree.root()));
    }
    for (const Entry& entry : c.entries) {
      std::string item = entry.item;
      if (std::size_t at = item.find("DIR"); at != std::string::npos) {
        item.replace(at, 3, dir);
      }
      items.push_back(item);
    }
    std::string title = c.servedRoot ? "Index of " + dir : "Index of /";
    EXPECT_EQ(test::withEntriesSorted(listingOf(settings, dir).content),
              test::withEntriesSorted(listingPage(settings, title, items)))
        << c.what;
  }
}

// The name alone makes an entry the index: a directory called index.html is neither listed as a
// folder nor passed over, but ends the request with EISDIR.
TEST(DirListingTest, IndexEntryThatIsADirectoryRaisesIsADirectory) {
  test::TempTree tree;
  tree.makeDir("index.html");
  Settings settings = settingsFor(tree);
  try {
    listingOf(settings, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, EISDIR);
  }
}

TEST(DirListingTest, UnreadableIndexFileRaisesAccessDenied) {
  test::TempTree tree;
  tree.writeFile("index.html", "secret");
  // Mode 0 takes away every permission on the file, while the directory around it stays open to
  // all, so the refusal can come from the index file alone.
  tree.setMode("index.html", 0);
  ::chmod(tree.root().c_str(), 0755);
  Settings settings = settingsFor(tree);
  // As root the file would be read: the listing runs as nobody.
  std::optional<std::string> error = test::runInChild(test::becomeUnprivileged, [&] {
    // The result comes back from the child as a string, so the error is caught there and its
    // number returned as text; "no error" can't be mistaken for a number.
    try {
      listingOf(settings, tree.root());
      return std::string("no error");
    } catch (const OSError& raised) {
      return std::to_string(raised.errorCode);
    }
  });
  EXPECT_EQ(error, std::to_string(EACCES));
}

// A folder that cannot be read is not shown as empty: the error goes to the handler.
TEST(DirListingTest, DirectoryThatCannotBeListedRaisesTheSystemsRefusal) {
  test::TempTree tree;
  Settings settings = settingsFor(tree);
  auto errorOf = [&](const std::string& path) {
    try {
      listingOf(settings, path);
      return std::string("no error");
    } catch (const OSError& raised) {
      return std::to_string(raised.errorCode);
    }
  };
  // Vanished between the handler's test and the listing.
  EXPECT_EQ(errorOf(tree.path("gone/")), std::to_string(ENOENT));
  // Closed to the server's user, as nobody.
  tree.writeFile("closed/a.txt");
  tree.setMode("closed", 0);
  ::chmod(tree.root().c_str(), 0755);
  std::optional<std::string> closed =
      test::runInChild(test::becomeUnprivileged, [&] { return errorOf(tree.path("closed")); });
  EXPECT_EQ(closed, std::to_string(EACCES));
}

// Removes the root from the front of a file path: root + "/sub" below root leaves "/sub", and the
// slash for a directory makes it "/sub/". That slash depends on the PathNames argument, not on a
// look at the disk, as the path to "missing" shows. When the root is "/" the path is returned
// unchanged, even for a directory.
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

// A trailing slash on the path makes no difference: "/a/b" and "/a/b/" below the root both lead to
// "/a/". A first-level directory leads to "/".
TEST(DirListingTest, RelativeParentIsTheParentsUrlPath) {
  test::TempTree tree;
  tree.makeDir("a/b");
  const std::string root = tree.root();
  EXPECT_EQ(relativeParent(root + "/a", root), "/");
  EXPECT_EQ(relativeParent(root + "/a/", root), "/");
  EXPECT_EQ(relativeParent(root + "/a/b", root), "/a/");
  EXPECT_EQ(relativeParent(root + "/a/b/", root), "/a/");
  EXPECT_EQ(relativeParent("/sub", "/"), "/");  // its parent is "", shown as "/"
  // With "/" as the root the parent gets no slash at its end, matching what relativePath gives
  // there.
  EXPECT_EQ(relativeParent("/a/b/", "/"), "/a");
}

}  // namespace
}  // namespace dorvale
