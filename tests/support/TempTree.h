#pragma once

// A temporary directory tree for tests that touch the file system; removed with everything in
// it when the TempTree goes. Trees live in TMPDIR/dorvale-tests-UID/PID (TMPDIR or /tmp), one
// folder per user, which other users may pass through but not write into; the folders of test
// processes that died without cleaning up are removed by the next test process of that user that
// makes a tree.

#include <string>
#include <string_view>

namespace dorvale::test {

class TempTree {
 public:
  // A new empty directory, mode 0700, in this process's folder.
  TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();

  // The absolute path of the tree's top, without a trailing "/".
  const std::string& root() const { return m_root; }

  // root() + "/" + relative, for a relative path inside the tree.
  std::string path(std::string_view relative) const;

  // Creates a file (and its missing parent directories) holding `content`; returns its path.
  std::string writeFile(std::string_view relative, std::string_view content = {});

  // Creates a directory and its missing parents; returns its path.
  std::string makeDir(std::string_view relative);

  // Creates a symbolic link at `relative` pointing to `target` as given; returns its path.
  std::string makeSymlink(std::string_view target, std::string_view relative);

  // Sets the permission bits of a path inside the tree.
  void setMode(std::string_view relative, unsigned mode);

 private:
  std::string m_root;
};

}  // namespace dorvale::test
