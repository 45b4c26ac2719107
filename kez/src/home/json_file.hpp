#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "sys/dir_fd.hpp"

namespace kez {

/// The JSON object in the file at `path`; nullopt when the file is missing,
/// unreadable, not a regular file, larger than `max_bytes`, malformed, too deeply nested or not
/// an object.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path,
                                               std::size_t max_bytes);

/// As above, for the file `name` in `dir`, reached without following a symlink.
std::optional<nlohmann::json> read_json_object(const DirFd& dir, std::string_view name,
                                               std::size_t max_bytes);

}  // namespace kez
