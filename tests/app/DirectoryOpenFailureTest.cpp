// A directory the system would not open is never listed as empty, which would tell the user
// that it holds nothing: the listing fails with the open's error, which the handler answers
// with the 403 page for a refusal and the 500 page for anything else, as it does for a file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/DirListing.h"
#include "app/Paths.h"
#include "core/Errors.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

TEST(DirectoryOpenFailureTest, EveryRefusedOpenFailsTheListingWithItsError) {
  test::TempTree tree;
  tree.writeFile("dir/index.html", "<p>index</p>");
  tree.writeFile("dir/a.txt", "a");
  Settings settings;
  settings.directory = tree.root();
  settings.directoryHandle = openDirectoryHandle(settings.directory);
  const int errors[] = {
      EMFILE,  // the process is out of descriptors
      ENFILE,  // so is the system
      ENOMEM,  // the kernel is out of memory
      EIO,     // anything else that is no refusal
      EACCES,  // its entries may not be read
      EPERM,   //
      ENOENT,  // removed since the handler's test
  };
  for (int openError : errors) {
    SCOPED_TRACE(std::strerror(openError));
    OpenedPath refused;
    refused.kind = PathKind::Directory;
    refused.openError = openError;
    // Fails before it would give the loop a turn.
    Future<Reply> listing = sendDirContents(settings, tree.path("dir/"), std::move(refused));
    ASSERT_TRUE(finished(listing));
    try {
      read(static_cast<const Future<void>&>(listing));
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      EXPECT_EQ(error.errorCode, openError);
    }
  }
}

}  // namespace
}  // namespace dorvale
