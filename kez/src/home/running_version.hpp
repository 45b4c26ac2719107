#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home/environment.hpp"
#include "text/semver.hpp"

namespace kez {

/// The version kez itself was built as: for `kez --version` only, never the plugin's.
std::string_view build_version();

/// Where the running version was taken from.
enum class VersionOrigin {
  Override,  ///< QMB_OVERRIDE_PKG_VERSION
  Manifest,  ///< the "version" of the plugin's .claude-plugin/plugin.json
  None,      ///< neither gives one: nothing may be recorded
};

/// The plugin's running version as found, checked once.
struct RunningVersion {
  VersionOrigin origin = VersionOrigin::None;
  std::string text;               ///< as found; empty when origin is None
  std::optional<SemVer> version;  ///< set when text is a valid semver version
  std::string problem;            ///< why there is no valid version; empty when there is one

  friend bool operator==(const RunningVersion&, const RunningVersion&) = default;
};

/// QMB_OVERRIDE_PKG_VERSION when set (valid or not: an override is never second-guessed), else
/// the manifest's "version". Never fails: what is missing or wrong ends up in problem.
RunningVersion find_running_version(const HookEnvironment& env);

/// A running version given as text (tests, and the override), checked.
RunningVersion running_version_from(VersionOrigin origin, std::string text);

}  // namespace kez
