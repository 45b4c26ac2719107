#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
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

/// The perch whose info.json names session_id that its session reads: one with a ready file and
/// a running (or unknown) pid first, then one with a ready file, then any; the first by directory
/// name among equals. Never fatal. Entries that are not real directories, or whose info.json is a
/// symlink or not a regular file, are skipped.
std::optional<Perch> find_perch_for_session(const DirFd& kezery, std::string_view session_id);

/// info.json's "pid" when it names one process (a positive integer), else nullopt.
std::optional<std::int64_t> pid_member(const nlohmann::json& info);

/// The companion directory kezery/<id>-psyche of perch; nullopt when it does not exist. Throws
/// std::system_error when it is a symlink or not a directory.
std::optional<DirFd> open_psyche_dir(const DirFd& kezery, const Perch& perch);

}  // namespace kez
