#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "sys/bounded_read.hpp"
#include "text/changelog.hpp"
#include "text/semver.hpp"

namespace kez {

/// What <plugin_root>/CHANGELOG.md says about from→to, found while the file is read in pieces:
/// its size costs no memory. An error when missing, unreadable, not a regular file or over
/// 16 MiB.
std::expected<ChangelogSpan, FileReadError> scan_changelog_file(
    const std::filesystem::path& plugin_root, const SemVer& from, const SemVer& to);

/// The whole of <plugin_root>/CHANGELOG.md, within the limit the notice reads it with; an error
/// as scan_changelog_file gives one.
std::expected<std::string, FileReadError> read_changelog_file(
    const std::filesystem::path& plugin_root);

}  // namespace kez
