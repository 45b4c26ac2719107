#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "sys/atomic_file.hpp"
#include "text/sentinel.hpp"

namespace kez {

/// Largest sentinel kez reads; kez only ever writes a few dozen bytes, so anything larger is
/// not one of its own.
inline constexpr std::size_t kMaxSentinelBytes = 1024 * 1024;

/// Reads and classifies <product_home>/last-seen-version.json.
SentinelReading read_sentinel(const std::filesystem::path& product_home);

/// Writes the sentinel for version_text aside, ready to replace the current one on commit().
/// Call with the home lock held: it also clears temp files left by writers that were killed.
StagedFile stage_sentinel(const std::filesystem::path& product_home, std::string_view version_text);

/// Atomically records version_text as the last seen version; throws on failure.
void write_sentinel(const std::filesystem::path& product_home, std::string_view version_text);

}  // namespace kez
