#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/dir_fd.hpp"

namespace kez {

/// What is at spool.db in a perch, seen without opening it.
enum class SpoolPresence {
  Missing,   ///< none yet; hook-idle creates it with the first notice
  File,      ///< a regular file
  NotAFile,  ///< a directory, a symlink or another special file: never opened
};

/// What a perch directory under kezery/ says about itself; what its files do not give stays
/// empty.
struct PerchSnapshot {
  std::string id;                         ///< the directory's name
  bool info_usable = false;               ///< info.json is a regular file holding a JSON object
  std::optional<std::string> session_id;  ///< info.json "session_id" when a string
  std::optional<std::string> mode;        ///< info.json "mode" when a string
  std::optional<std::int64_t> pid;        ///< info.json "pid" when a positive integer
  bool pid_alive = false;  ///< pid may still name the process that wrote it (see list_perches)
  bool ready = false;      ///< a regular file named ready is present
  SpoolPresence spool = SpoolPresence::Missing;
  std::optional<std::string> pid_start;  ///< info.json "pid_start": the process's start mark

  friend bool operator==(const PerchSnapshot&, const PerchSnapshot&) = default;
};

/// kezery/ in the product home; nullopt when it does not exist. Throws std::system_error when it
/// is a symlink or not a directory.
std::optional<DirFd> open_kezery(const DirFd& product_home);

/// info.json's "pid" when it names one process (a positive integer), else nullopt.
std::optional<std::int64_t> pid_member(const nlohmann::json& info);

/// Every perch (real directory, not reached through a symlink) in kezery, by name; only reads,
/// never fatal. A perch's pid counts as alive unless it is known to have ended: no process has
/// that id, or the one that has it started at another time than info.json's "pid_start" says.
/// A pid recorded in another pid namespace ("pid_ns") cannot be looked up here and counts as
/// alive.
std::vector<PerchSnapshot> list_perches(const DirFd& kezery);

/// The companion directory kezery/<id>-psyche of perch perch_id; nullopt when it does not exist.
/// Throws std::system_error when it is a symlink or not a directory.
std::optional<DirFd> open_psyche_dir(const DirFd& kezery, std::string_view perch_id);

}  // namespace kez
