#include "home/environment.hpp"

#include <cstdlib>
#include <string_view>

#include "home/layout.hpp"

namespace kez {
namespace {

std::string_view env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

}  // namespace

HookEnvironment environment_from_process() {
  HookEnvironment env;
  env.home = resolve_home(env_or_empty("QMB_HOME"), env_or_empty("CLAUDE_PLUGIN_DATA"),
                          env_or_empty("HOME"));
  if (const std::string_view root = env_or_empty("CLAUDE_PLUGIN_ROOT"); !root.empty()) {
    env.plugin_root = std::filesystem::path(root);
  }
  env.override_version = std::string(env_or_empty("QMB_OVERRIDE_PKG_VERSION"));
  env.echo_commune = env_or_empty("KEZ_ECHO_COMMUNE") == "1";
  return env;
}

}  // namespace kez
