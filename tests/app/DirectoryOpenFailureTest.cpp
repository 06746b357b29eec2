// A directory the system would not open: an empty listing where the refusal is about access
// (or the directory is gone), an error everywhere else, which the handler answers with the
// 500 page as it does for a file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/DirListing.h"
#include "app/Pages.h"
#include "app/Paths.h"
#include "core/Errors.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

TEST(DirectoryOpenFailureTest, OnlyARefusedOrVanishedDirectoryIsListedWithoutEntries) {
  test::TempTree tree;
  tree.writeFile("dir/index.html", "<p>index</p>");
  tree.writeFile("dir/a.txt", "a");
  Settings settings;
  settings.directory = tree.root();
  const std::string gone = tree.path("gone/");
  Reply vanished = sendDirContents(settings, gone, openPath(gone));
  ASSERT_EQ(vanished.code, 200);
  const std::string empty = vanished.content;
  struct Case {
    int openError;
    bool listed;  // an empty listing; otherwise OSError with the open's code
  };
  const Case cases[] = {
      {EMFILE, false},  // the process is out of descriptors
      {ENFILE, false},  // so is the system
      {ENOMEM, false},  // the kernel is out of memory
      {EIO, false},     // anything else that is no refusal
      {EACCES, true},   // its entries may not be read
      {EPERM, true},    //
      {ENOENT, true},   // removed since the handler's test
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.openError));
    OpenedPath refused;
    refused.kind = PathKind::Directory;
    refused.openError = c.openError;
    if (c.listed) {
      Reply reply = sendDirContents(settings, tree.path("gone/"), std::move(refused));
      EXPECT_EQ(reply.code, 200);
      EXPECT_EQ(reply.content, empty);
      continue;
    }
    try {
      sendDirContents(settings, tree.path("dir/"), std::move(refused));
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      EXPECT_EQ(error.errorCode, c.openError);
    }
  }
}

}  // namespace
}  // namespace dorvale
