#include "support/TempTree.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace dorvale::test {
namespace {

std::string tempBase() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A directory that other users may pass through (the serving tests run a server as nobody).
void makeOpenDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + path);
  }
  ::chmod(path.c_str(), 0755);
}

// The folder of this user's test processes. TMPDIR may be shared (/tmp), so the name carries the
// user id, and a folder of that name that someone else made, or that is no directory, is refused
// rather than written into.
std::string makeUserFolder() {
  std::string path = tempBase() + "/dorvale-tests-" + std::to_string(::getuid());
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + path);
  }
  struct stat status = {};
  if (::lstat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "lstat " + path);
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
    throw std::runtime_error(path + " is not a directory of user " + std::to_string(::getuid()) +
                             ": remove it, or set TMPDIR to another folder");
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// Gives back permissions that tests took away, then removes the tree.
void removeTree(const std::string& root) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(root.c_str(), 0700);
  std::filesystem::remove_all(root, ignored);
}

// Every tree of a test process lives in TMPDIR/dorvale-tests-UID/PID. A process that ctest killed
// at its time limit leaves its folder behind, with whatever large files it held; the first tree
// of a later process removes the folders of processes that are gone.
const std::string& processFolder() {
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    std::string base = makeUserFolder();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
      std::string name = entry.path().filename().string();
      char* end = nullptr;
      long pid = std::strtol(name.c_str(), &end, 10);
      bool gone =
          pid > 0 && *end == '\0' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
      if (gone) {
        removeTree(entry.path().string());
      }
    }
    folder = base + "/" + std::to_string(::getpid());
    makeOpenDirectory(folder);
    // Empty by then when every tree was destroyed; a folder with trees left stays for a sweep.
    std::atexit([] { ::rmdir(folder.c_str()); });
  });
  return folder;
}

}  // namespace

TempTree::TempTree() {
  std::string pattern = processFolder() + "/tree-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  m_root = std::filesystem::canonical(pattern).string();
}

TempTree::~TempTree() {
  removeTree(m_root);
}

std::string TempTree::path(std::string_view relative) const {
  return m_root + "/" + std::string(relative);
}

std::string TempTree::writeFile(std::string_view relative, std::string_view content) {
  std::string full = path(relative);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + full);
  }
  return full;
}

std::string TempTree::makeDir(std::string_view relative) {
  std::string full = path(relative);
  std::filesystem::create_directories(full);
  return full;
}

std::string TempTree::makeSymlink(std::string_view target, std::string_view relative) {
  std::string full = path(relative);
  std::filesystem::create_symlink(std::string(target), full);
  return full;
}

void TempTree::setMode(std::string_view relative, unsigned mode) {
  std::string full = path(relative);
  if (::chmod(full.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + full);
  }
}

}  // namespace dorvale::test
