#pragma once

#include <filesystem>
#include <string_view>

namespace kez {

/// Replaces target with content (temp file in its directory, fsync, rename); throws on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace kez
