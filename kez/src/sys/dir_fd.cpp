#include "sys/dir_fd.hpp"

#include <optional>

#include "sys/errno_error.hpp"
#include "sys/utf8_path.hpp"

// What every backend's folder handles do alike.

namespace kez {

DirFd DirFd::create_missing(const std::filesystem::path& path) {
  if (!path.has_filename()) {
    // "home/" names the folder "home".
    if (path.parent_path() == path) {
      throw_error(std::errc::no_such_file_or_directory, "cannot create " + path.string());
    }
    return create_missing(path.parent_path());
  }
  // What is missing is made one folder at a time below the nearest that
  // exists, each through the handle of the one above it, so that each gets
  // kez's mode and, for root in someone else's folder, that owner (see
  // open_or_create_dir).
  const std::filesystem::path parent_path = path.has_parent_path() ? path.parent_path() : ".";
  std::optional<DirFd> parent = open_to_create_in(parent_path);
  if (!parent) {
    parent.emplace(create_missing(parent_path));
  }
  DirFd dir = parent->open_or_create_dir(utf8_of(path.filename()));
  dir.path_ = path;
  return dir;
}

}  // namespace kez
