#include "app/DirEnumeration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale {
namespace {

// The enumeration of the directory at `path`, opened as the handler opens it; nothing when the
// system refuses the open.
std::optional<DirEnumeration> openDirectory(const std::string& path) {
  OwnedFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return std::nullopt;
  }
  return DirEnumeration::open(std::move(directory));
}

std::map<std::string, EntryKind> enumerate(const std::string& path) {
  std::map<std::string, EntryKind> kinds;
  std::optional<DirEnumeration> enumeration = openDirectory(path);
  EXPECT_TRUE(enumeration.has_value()) << path;
  if (!enumeration) {
    return kinds;
  }
  while (std::optional<DirEnumeration::Entry> entry = enumeration->next()) {
    kinds.emplace(std::string(entry->name), enumeration->kindOf(*entry));
  }
  return kinds;
}

// The descriptor numbers of this process that are open on `path`.
std::vector<int> descriptorsOn(const std::string& path) {
  std::vector<int> found;
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(link.path(), error) == path) {
      found.push_back(std::stoi(link.path().filename().string()));
    }
  }
  return found;
}

TEST(DirEnumerationTest, GivesEveryEntryWithWhatItNamesLinksFollowed) {
  test::TempTree tree;
  tree.writeFile("file.txt");
  tree.writeFile(".hidden");
  tree.makeDir("dir");
  tree.makeSymlink(tree.path("dir"), "link-to-dir");
  tree.makeSymlink(tree.path("file.txt"), "link-to-file");
  tree.makeSymlink(tree.path("nowhere"), "broken");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  const std::map<std::string, EntryKind> expected = {
      {".", EntryKind::Directory},            // the directory itself
      {"..", EntryKind::Directory},           // its parent
      {"file.txt", EntryKind::Other},         // a regular file
      {".hidden", EntryKind::Other},          // hidden files are entries like any other
      {"dir", EntryKind::Directory},          // a directory
      {"link-to-dir", EntryKind::Directory},  // a link counts as what it points to
      {"link-to-file", EntryKind::Other},     // the same for a file
      {"broken", EntryKind::Missing},         // a link to nothing
      {"fifo", EntryKind::Other},             // anything else that is no directory
  };
  EXPECT_EQ(enumerate(tree.root()), expected);
}

TEST(DirEnumerationTest, CannotBeStartedOnWhatIsNoOpenDirectory) {
  test::TempTree tree;
  std::string file = tree.writeFile("file.txt");
  struct Case {
    const char* what;
    OwnedFd descriptor;
    int errorCode;
  };
  Case cases[] = {
      {"no descriptor", OwnedFd(), EBADF},
      {"a file", OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), ENOTDIR},
  };
  std::size_t before = openDescriptorCount();
  for (Case& c : cases) {
    try {
      DirEnumeration::open(std::move(c.descriptor));
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const OSError& error) {
      EXPECT_EQ(error.errorCode, c.errorCode) << c.what;
    }
  }
  EXPECT_LT(openDescriptorCount(), before) << "the file's descriptor was not closed";
}

TEST(DirEnumerationTest, TheDirectoryIsClosedWhenTheEnumerationIsDropped) {
  test::TempTree tree;
  tree.writeFile("a");
  {
    std::optional<DirEnumeration> enumeration = openDirectory(tree.root());
    ASSERT_TRUE(enumeration.has_value());
    EXPECT_EQ(descriptorsOn(tree.root()).size(), 1u);
    DirEnumeration moved = std::move(*enumeration);
    enumeration.reset();
    EXPECT_EQ(descriptorsOn(tree.root()).size(), 1u);  // the moved-from one closed nothing
  }
  EXPECT_TRUE(descriptorsOn(tree.root()).empty());
}

TEST(DirEnumerationTest, AReadErrorRaisesOSError) {
  // Taking the descriptor away under the open directory makes the next read fail.
  test::TempTree tree;
  tree.writeFile("a");
  std::optional<DirEnumeration> enumeration = openDirectory(tree.root());
  ASSERT_TRUE(enumeration.has_value());
  std::vector<int> fds = descriptorsOn(tree.root());
  ASSERT_EQ(fds.size(), 1u);
  ASSERT_EQ(::close(fds[0]), 0);
  try {
    enumeration->next();
    ADD_FAILURE() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, EBADF);
  }
  // Give the number a descriptor again, for the enumeration to close.
  int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(placeholder, 0);
  ASSERT_EQ(::dup2(placeholder, fds[0]), fds[0]);
  ::close(placeholder);
}

}  // namespace
}  // namespace dorvale
