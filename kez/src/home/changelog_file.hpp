#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "sys/bounded_read.hpp"

namespace kez {

/// Reads <plugin_root>/CHANGELOG.md; an error when missing, unreadable, not a regular file or
/// over 16 MiB.
std::expected<std::string, FileReadError> read_changelog(const std::filesystem::path& plugin_root);

}  // namespace kez
