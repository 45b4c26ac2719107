#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/dir_fd.hpp"

namespace kez {

/// A listener's directory under kezery/, as described by its info.json.
struct Perch {
  std::string id;    ///< the directory's name
  DirFd dir;         ///< kezery/<id>, opened without following a symlink
  std::string mode;  ///< info.json "mode", empty when absent
};

/// kezery/ in the product home; nullopt when it does not exist. Throws std::system_error when it
/// is a symlink or not a directory.
std::optional<DirFd> open_kezery(const DirFd& product_home);

/// First perch (by directory name) whose info.json session_id equals session_id; never fatal.
/// Entries that are not real directories, or whose info.json is a symlink or not a regular
/// file, are skipped.
std::optional<Perch> find_perch_for_session(const DirFd& kezery, std::string_view session_id);

/// The companion directory kezery/<id>-psyche of perch; nullopt when it does not exist. Throws
/// std::system_error when it is a symlink or not a directory.
std::optional<DirFd> open_psyche_dir(const DirFd& kezery, const Perch& perch);

}  // namespace kez
