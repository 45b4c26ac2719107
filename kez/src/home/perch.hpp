#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

/// A listener's directory under kezery/, as described by its info.json.
struct Perch {
  std::string id;             ///< the directory's name
  std::filesystem::path dir;  ///< kezery/<id>
  std::string mode;           ///< info.json "mode", empty when absent

  friend bool operator==(const Perch&, const Perch&) = default;
};

/// First perch (by directory name) whose info.json session_id equals session_id; never fatal.
std::optional<Perch> find_perch_for_session(const std::filesystem::path& kezery_dir,
                                            std::string_view session_id);

/// What a perch directory says about itself; what its files do not give stays empty.
struct PerchListing {
  std::string id;                         ///< the directory's name
  std::filesystem::path dir;              ///< kezery/<id>
  bool info_usable = false;               ///< info.json is a regular file holding a JSON object
  std::optional<std::string> session_id;  ///< info.json "session_id" when a string
  std::optional<std::string> mode;        ///< info.json "mode" when a string
  std::optional<std::int64_t> pid;        ///< info.json "pid" when a positive integer
  bool ready = false;                     ///< a regular file named ready is present

  friend bool operator==(const PerchListing&, const PerchListing&) = default;
};

/// Every perch (real directory) under kezery_dir, by name; only reads, never fatal.
std::vector<PerchListing> list_perches(const std::filesystem::path& kezery_dir);

/// The companion directory kezery/<id>-psyche that belongs to perch.
std::filesystem::path psyche_dir(const std::filesystem::path& kezery_dir, const Perch& perch);

}  // namespace kez
