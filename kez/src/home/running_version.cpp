/*
 * Settles which plugin version counts as running: a non-empty override wins, and the manifest
 * under the plugin root is read only without one. Text from either source goes through
 * running_version_from, which checks it as semver, while a source that yields no text ends in
 * without_version. Failures are reported in the result's problem string.
 */
#include "home/running_version.hpp"

#include <fmt/format.h>

#include "home/layout.hpp"
#include "sys/bounded_read.hpp"
#include "text/json.hpp"

#ifndef KEZ_BUILD_VERSION
#error "KEZ_BUILD_VERSION must be defined by the build"
#endif

namespace kez {
namespace {

// Origin is None even if a manifest was found but gave no text, which sets this case apart from
// text that is present but invalid.
RunningVersion without_version(std::string problem) {
  return {.origin = VersionOrigin::None, .text = {}, .version = {}, .problem = std::move(problem)};
}

// Each way a manifest can fail to give a version is named, so that the line
// on stderr says what to mend.
RunningVersion from_manifest(const std::filesystem::path& plugin_root) {
  const std::filesystem::path path = plugin_manifest_path(plugin_root);
  const auto text = read_file_bounded(path, kMaxManifestBytes);
  if (!text) {
    return without_version(text.error().message);
  }
  const std::optional<nlohmann::json> manifest = parse_json_guarded(*text);
  // An array or bare number can be valid JSON yet has no members to look up, so it is refused
  // before string_member.
  if (!manifest || !manifest->is_object()) {
    return without_version(path.string() + " is not a JSON object");
  }
  std::optional<std::string> version = string_member(*manifest, "version");
  if (!version) {
    return without_version(path.string() + " has no \"version\" string");
  }
  return running_version_from(VersionOrigin::Manifest, std::move(*version));
}

std::string_view origin_name(VersionOrigin origin) {
  return origin == VersionOrigin::Override ? "QMB_OVERRIDE_PKG_VERSION" : "the plugin's manifest";
}

}  // namespace

std::string_view build_version() {
  return KEZ_BUILD_VERSION;
}

RunningVersion running_version_from(VersionOrigin origin, std::string text) {
  RunningVersion running{.origin = origin, .text = std::move(text), .version = {}, .problem = {}};
  // Parse the member, since text has been moved from. For "banana", version stays empty while text
  // and origin are kept.
  running.version = parse_semver(running.text);
  if (!running.version) {
    running.problem = fmt::format("running version \"{}\" from {} is not a valid semver version",
                                  running.text, origin_name(origin));
  }
  return running;
}

RunningVersion find_running_version(const HookEnvironment& env) {
  // An empty override counts as unset.
  if (!env.override_version.empty()) {
    return running_version_from(VersionOrigin::Override, env.override_version);
  }
  if (!env.plugin_root) {
    return without_version("neither QMB_OVERRIDE_PKG_VERSION nor CLAUDE_PLUGIN_ROOT is set");
  }
  return from_manifest(*env.plugin_root);
}

}  // namespace kez
