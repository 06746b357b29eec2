#pragma once

// A directory of its own for one test under /tmp, removed with everything in it at the end.

#include <string>

namespace dorvale::support {

class ScratchDirectory {
 public:
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  // The directory's canonical absolute path, as getcwd reports it inside; no trailing "/".
  const std::string& path() const { return m_path; }

  // `relative` below the directory, as an absolute path.
  std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

  // Creates the directory `relative` and its parents; returns its absolute path.
  std::string makeDirectory(const std::string& relative) const;

  // Writes `content` to the file `relative` (parents created); returns its absolute path.
  std::string writeFile(const std::string& relative, const std::string& content) const;

 private:
  std::string m_path;
};

}  // namespace dorvale::support
