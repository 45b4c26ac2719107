#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

// Every name kez reads or writes. Below the product home kez walks these one
// name at a time from a handle on the home (sys/dir_fd.hpp), so they are
// names, not paths; only the plugin root, which kez never writes, is reached
// by path.

/// In the product home: the sentinel, recording the last version the user was told about.
inline constexpr std::string_view kSentinelName = "last-seen-version.json";
/// In the product home: the advisory lock file that serialises kez runs sharing it.
inline constexpr std::string_view kLockName = ".kez.lock";
/// In the product home: the directory holding one subdirectory per perch.
inline constexpr std::string_view kKezeryName = "kezery";
/// In a perch: the listener's description of itself (session_id, mode).
inline constexpr std::string_view kInfoName = "info.json";
/// In a perch: the listener's sign that it is up; kez never reads or writes it.
inline constexpr std::string_view kReadyName = "ready";
/// In a perch: the message spool, an SQLite database.
inline constexpr std::string_view kSpoolName = "spool.db";
/// Appended to a perch id: the directory of that perch's companion.
inline constexpr std::string_view kPsycheSuffix = "-psyche";
/// In a psyche directory: the marker asking the companion for one more turn.
inline constexpr std::string_view kMoreDoneName = ".more-done";
/// In the plugin root: the changelog.
inline constexpr std::string_view kChangelogName = "CHANGELOG.md";
/// In the plugin root: the directory of the plugin's manifest, and the manifest itself.
inline constexpr std::string_view kManifestDirName = ".claude-plugin";
inline constexpr std::string_view kManifestName = "plugin.json";
/// The most of a manifest kez reads.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1024} * 1024;

/// Where new content for target is written before it replaces target: "." + target +
/// ".kez-tmp-", followed by random characters (store/atomic_file.hpp). Nobody picks such a name
/// by accident, so removing what a killed writer left never touches a user's file.
std::string temp_name_prefix(std::string_view target);

/// In the product home: the new sentinel, kept aside when its notice was queued but it could
/// not replace the sentinel; outside the temp-file scheme, so no sweep removes it.
inline constexpr std::string_view kPendingSentinelName = ".last-seen-version.json.kez-queued";

/// The name of the psyche directory of perch perch_id, in kezery.
std::string psyche_name(std::string_view perch_id);

/// Product home: qmb_home when non-empty, else <home>/.qmb, else none.
std::optional<std::filesystem::path> resolve_home(std::string_view qmb_home, std::string_view home);

/// Product home: qmb_home when non-empty, else plugin_data (the host's data folder for this
/// plugin, CLAUDE_PLUGIN_DATA) when non-empty, else <home>/.qmb/plugins/<plugin_name> when
/// plugin_name (the manifest's "name") is non-empty, else <home>/.qmb, else none.
std::optional<std::filesystem::path> resolve_home(std::string_view qmb_home,
                                                  std::string_view plugin_data,
                                                  std::string_view home,
                                                  std::string_view plugin_name = {});

/// In <home>/.qmb: the folder of each named plugin's home where the host gives no data folder.
inline constexpr std::string_view kPluginHomesName = "plugins";

/// The folder name of a plugin's home in kPluginHomesName: the name itself when it is lower-case
/// letters, digits, '.', '_' and '-' not starting with '.', '_' or '-' (the host's own plugin
/// names are), else '_' and the hex digits of its UTF-8 bytes; so no two names share a folder,
/// even on a system that ignores case, and none leaves the folder.
std::string plugin_home_name(std::string_view plugin_name);

/// The plugin's changelog.
std::filesystem::path changelog_path(const std::filesystem::path& plugin_root);

/// The plugin's manifest, which may carry its version.
std::filesystem::path plugin_manifest_path(const std::filesystem::path& plugin_root);

}  // namespace kez
