#include "home/environment.hpp"

#include <string>

#include "home/layout.hpp"
#include "sys/environment.hpp"
#include "sys/utf8_path.hpp"

namespace kez {

HookEnvironment environment_from_process() {
  HookEnvironment env;
  env.home = resolve_home(environment_variable("QMB_HOME"),
                          environment_variable("CLAUDE_PLUGIN_DATA"), user_home_folder());
  if (std::string root = environment_variable("CLAUDE_PLUGIN_ROOT"); !root.empty()) {
    env.plugin_root = path_from_utf8(root);
  }
  env.override_version = environment_variable("QMB_OVERRIDE_PKG_VERSION");
  env.echo_commune = environment_variable("KEZ_ECHO_COMMUNE") == "1";
  return env;
}

}  // namespace kez
