#include "support/TempTree.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

TempTree::TempTree() {
  std::string pattern = tempBase() + "/dorvale-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  m_root = std::filesystem::canonical(pattern).string();
}

TempTree::~TempTree() {
  // Tests may take permissions away; give them back so that everything can be removed.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           m_root, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(m_root.c_str(), 0700);
  std::filesystem::remove_all(m_root, ignored);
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

bool permissionsApply() {
  return ::geteuid() != 0;
}

}  // namespace dorvale::test
