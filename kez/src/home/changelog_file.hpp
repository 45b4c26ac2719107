#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kez {

/// Reads <plugin_root>/CHANGELOG.md; nullopt when missing, unreadable or over 16 MiB.
std::optional<std::string> read_changelog(const std::filesystem::path& plugin_root);

}  // namespace kez
