#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kez {

/// Product home: qmb_home when non-empty, else <home>/.qmb, else none.
std::optional<std::filesystem::path> resolve_home(std::string_view qmb_home, std::string_view home);

/// The sentinel file recording the last version the user was told about.
std::filesystem::path sentinel_path(const std::filesystem::path& product_home);

/// The advisory lock file that serialises kez runs sharing a product home.
std::filesystem::path lock_path(const std::filesystem::path& product_home);

/// The directory holding one subdirectory per perch.
std::filesystem::path kezery_dir(const std::filesystem::path& product_home);

/// The plugin's changelog.
std::filesystem::path changelog_path(const std::filesystem::path& plugin_root);

/// The plugin's manifest, which may carry its version.
std::filesystem::path plugin_manifest_path(const std::filesystem::path& plugin_root);

}  // namespace kez
