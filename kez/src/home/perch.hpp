#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// What a perch directory says about itself; what its files do not give stays empty.
struct PerchListing {
  std::string id;                         ///< the directory's name
  std::filesystem::path dir;              ///< kezery/<id>, for showing and for read-only opens
  bool info_usable = false;               ///< info.json is a regular file holding a JSON object
  std::optional<std::string> session_id;  ///< info.json "session_id" when a string
  std::optional<std::string> mode;        ///< info.json "mode" when a string
  std::optional<std::int64_t> pid;        ///< info.json "pid" when a positive integer
  bool ready = false;                     ///< a regular file named ready is present

  friend bool operator==(const PerchListing&, const PerchListing&) = default;
};

/// Every perch (real directory, not reached through a symlink) in kezery, by name; only reads,
/// never fatal.
std::vector<PerchListing> list_perches(const DirFd& kezery);

}  // namespace kez
