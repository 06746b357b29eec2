/*
 * Makes a uniquely named directory on construction, resolves paths below it for the tests' files,
 * and deletes the tree on destruction.
 */
#include "support/ScratchDirectory.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dorvale::support {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dorvale-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  // /tmp may itself be a symbolic link; the server reports the path getcwd gives.
  m_path = std::filesystem::canonical(pattern).string();
}

ScratchDirectory::~ScratchDirectory() {
  // With an error code remove_all reports failures instead of throwing, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string ScratchDirectory::makeDirectory(const std::string& relative) const {
  std::string path = *this / relative;
  std::filesystem::create_directories(path);
  return path;
}

std::string ScratchDirectory::writeFile(const std::string& relative,
                                        const std::string& content) const {
  std::filesystem::path path = *this / relative;
  // For "a/b.txt" this creates "a"; an existing file is then overwritten from its start.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << content;
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path.string();
}

}  // namespace dorvale::support
