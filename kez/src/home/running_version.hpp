#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home/environment.hpp"

namespace kez {

/// The version kez itself was built as.
std::string_view build_version();

/// The "version" string of <plugin_root>/.claude-plugin/plugin.json, if it has one.
std::optional<std::string> read_manifest_version(const std::filesystem::path& plugin_root);

/// Where the running version was taken from.
enum class VersionOrigin {
  Override,  ///< QMB_OVERRIDE_PKG_VERSION
  Manifest,  ///< the "version" of the plugin's .claude-plugin/plugin.json
  BuiltIn,   ///< the version kez was built as
};

/// The running version's text (not validated) and where it came from.
struct RunningVersion {
  std::string text;
  VersionOrigin origin = VersionOrigin::BuiltIn;
};

/// Override, else manifest version, else build version.
RunningVersion find_running_version(const HookEnvironment& env);

/// Running version text: override, else manifest version, else build version (not validated).
std::string resolve_running_version(const HookEnvironment& env);

}  // namespace kez
