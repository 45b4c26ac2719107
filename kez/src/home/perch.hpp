#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

/// A listener's directory under kezery/, as described by its info.json.
struct Perch {
  std::string id;             ///< the directory's name
  std::filesystem::path dir;  ///< kezery/<id>
  std::string mode;           ///< info.json "mode", empty when absent

  friend bool operator==(const Perch&, const Perch&) = default;
};

/// The perch whose info.json names session_id that its session reads: one with a ready file and
/// a running (or unknown) pid first, then one with a ready file, then any; the first by
/// directory name among equals. Never fatal.
std::optional<Perch> find_perch_for_session(const std::filesystem::path& kezery_dir,
                                            std::string_view session_id);

/// The companion directory kezery/<id>-psyche that belongs to perch.
std::filesystem::path psyche_dir(const std::filesystem::path& kezery_dir, const Perch& perch);

}  // namespace kez
