#include "home/running_version.hpp"

#include "home/json_file.hpp"
#include "home/layout.hpp"
#include "text/json.hpp"

#ifndef KEZ_BUILD_VERSION
#error "KEZ_BUILD_VERSION must be defined by the build"
#endif

namespace kez {
namespace {

constexpr std::size_t kMaxManifestBytes = std::size_t{1024} * 1024;

}  // namespace

std::string_view build_version() {
  return KEZ_BUILD_VERSION;
}

std::optional<std::string> read_manifest_version(const std::filesystem::path& plugin_root) {
  const auto manifest = read_json_object(plugin_manifest_path(plugin_root), kMaxManifestBytes);
  if (!manifest) {
    return std::nullopt;
  }
  return string_member(*manifest, "version");
}

RunningVersion find_running_version(const HookEnvironment& env) {
  if (!env.override_version.empty()) {
    return {env.override_version, VersionOrigin::Override};
  }
  if (env.plugin_root) {
    if (auto manifest_version = read_manifest_version(*env.plugin_root)) {
      return {std::move(*manifest_version), VersionOrigin::Manifest};
    }
  }
  return {std::string(build_version()), VersionOrigin::BuiltIn};
}

std::string resolve_running_version(const HookEnvironment& env) {
  return find_running_version(env).text;
}

}  // namespace kez
