#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kez {

/// Why <plugin_root>/.claude-plugin/plugin.json gives no running version, as one line naming the
/// file: missing, unreadable, not a JSON object, or without a "version" string. Nullopt when it
/// has one.
std::optional<std::string> manifest_problem(const std::filesystem::path& plugin_root);

}  // namespace kez
