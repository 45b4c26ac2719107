#pragma once

#include <string_view>

#include "sys/dir_fd.hpp"

namespace kez {

/// Removes the directory name in parent with everything in it, reaching every entry by one name
/// at a time from an open handle: a symlink inside is removed as a link, never followed, so the
/// removal cannot leave the tree. False when name did not exist; throws std::system_error when
/// something could not be removed or the tree is deeper than a perch ever is.
bool remove_tree(const DirFd& parent, std::string_view name);

}  // namespace kez
