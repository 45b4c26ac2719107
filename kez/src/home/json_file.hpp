#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace kez {

/// The JSON object in the file at `path`; nullopt when the file is missing,
/// unreadable, larger than `max_bytes`, malformed, too deeply nested or not an object.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path,
                                               std::size_t max_bytes);

}  // namespace kez
