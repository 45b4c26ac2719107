#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kez {

/// Everything kez takes from the process environment, resolved once.
struct HookEnvironment {
  /// Product home (QMB_HOME, else CLAUDE_PLUGIN_DATA, else $HOME/.qmb/plugins/<the manifest's
  /// name>, else $HOME/.qmb); none when none is set.
  std::optional<std::filesystem::path> home;
  /// CLAUDE_PLUGIN_ROOT when set and non-empty.
  std::optional<std::filesystem::path> plugin_root;
  /// QMB_OVERRIDE_PKG_VERSION; empty means "not overridden".
  std::string override_version;
  /// True when KEZ_ECHO_COMMUNE is exactly "1" (kez runs inside a companion).
  bool echo_commune = false;
};

/// The "name" string of the plugin's manifest under plugin_root; empty when the manifest is
/// missing, unreadable, not a JSON object or has no such string. Never throws for what it finds.
std::string plugin_name_in_manifest(const std::filesystem::path& plugin_root);

/// Names every variable kez looks at for the product home, saying that none is set.
std::string product_home_variables_unset();

/// Says that no product home could be found: "no product home (<product_home_variables_unset>)".
std::string no_product_home_message();

/// Reads HookEnvironment from the current process's environment variables.
HookEnvironment environment_from_process();

}  // namespace kez
