#pragma once

#include <string>

#include "sys/dir_fd.hpp"

namespace kez {

/// While it lives, SQLite's own open(), unlink(), access(), stat() and lstat() of any name in one
/// folder go through the descriptor of that folder (the *at calls, never following a symlink)
/// instead of its path.
/// One at a time: a second one throws std::logic_error. Throws std::runtime_error when SQLite
/// does not let its calls be replaced.
class SpoolFileCalls {
 public:
  /// Routes names in folder_path, the name SQLite is given for folder, through folder.
  SpoolFileCalls(const DirFd& folder, std::string folder_path);
  SpoolFileCalls(const SpoolFileCalls&) = delete;
  SpoolFileCalls& operator=(const SpoolFileCalls&) = delete;
  /// Gives SQLite its own calls back.
  ~SpoolFileCalls();

 private:
  DirFd folder_;  // a descriptor of its own, whatever becomes of the caller's
};

}  // namespace kez
